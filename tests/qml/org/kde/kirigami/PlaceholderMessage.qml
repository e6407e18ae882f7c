import QtQuick
import QtQuick.Controls as QQC2
import QtQuick.Layouts
import QtQuick.Templates as T
import org.kde.kirigami as Kirigami

// Kirigami.PlaceholderMessage: a centred note for an empty view, with an optional explanation
// and a helpful action button.
ColumnLayout {
    id: root

    enum Type {
        Actionable,
        Informational
    }

    property int type: PlaceholderMessage.Type.Informational
    property string text
    property string explanation
    property T.Action helpfulAction: null
    readonly property IconGroup icon: IconGroup {}

    signal linkActivated(string link)

    spacing: Kirigami.Units.largeSpacing

    Kirigami.Icon {
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: Kirigami.Units.iconSizes.huge
        implicitHeight: Kirigami.Units.iconSizes.huge
        source: root.icon.source !== undefined && root.icon.source !== "" ? root.icon.source : root.icon.name
        visible: valid
    }
    Kirigami.Heading {
        Layout.fillWidth: true
        level: 2
        text: root.text
        horizontalAlignment: Text.AlignHCenter
        opacity: 0.7
        visible: text !== ""
    }
    QQC2.Label {
        Layout.fillWidth: true
        text: root.explanation
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        opacity: 0.7
        visible: text !== ""
        onLinkActivated: link => root.linkActivated(link)
    }
    QQC2.Button {
        Layout.alignment: Qt.AlignHCenter
        action: root.helpfulAction
        visible: root.helpfulAction !== null && root.helpfulAction.visible !== false
    }
}
