import QtQuick
import org.kde.kirigami as Kirigami

// Kirigami.Separator: a one pixel line in the theme's separator colour.
Rectangle {
    enum Weight {
        Light,
        Normal
    }

    property int weight: Separator.Weight.Normal

    implicitWidth: 1
    implicitHeight: 1
    color: Kirigami.Theme.separatorColor
    opacity: weight === Separator.Weight.Light ? 0.5 : 1
}
