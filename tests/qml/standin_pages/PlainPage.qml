import QtQuick
import QtQuick.Controls as Controls
import org.kde.kirigami as Kirigami

// A plain page of the self-check's pool.
Kirigami.Page {
    objectName: "PlainPage"
    title: "Einfach"

    Controls.Label {
        text: "Nichts weiter."
    }
}
