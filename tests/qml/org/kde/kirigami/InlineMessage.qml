import QtQuick
import QtQuick.Controls as QQC2
import QtQuick.Layouts
import QtQuick.Templates as T
import org.kde.kirigami as Kirigami

// Kirigami.InlineMessage: a message of a type (Kirigami.MessageType) with its action buttons
// and an optional close button. Hidden by default, as in Kirigami.
T.Control {
    id: root

    enum Position {
        Inline,
        Header,
        Footer
    }

    property int type: Kirigami.MessageType.Information
    property string text
    property bool showCloseButton: false
    property list<T.Action> actions
    property int position: InlineMessage.Position.Inline
    readonly property bool animating: false
    readonly property alias hoveredLink: label.hoveredLink
    readonly property IconGroup icon: IconGroup {}

    signal linkHovered(string link)
    signal linkActivated(string link)

    readonly property color __typeColor: {
        switch (type) {
        case Kirigami.MessageType.Positive: return Kirigami.Theme.positiveTextColor;
        case Kirigami.MessageType.Warning: return Kirigami.Theme.neutralTextColor;
        case Kirigami.MessageType.Error: return Kirigami.Theme.negativeTextColor;
        default: return Kirigami.Theme.highlightColor;
        }
    }
    readonly property string __typeGlyph: {
        switch (type) {
        case Kirigami.MessageType.Positive: return "✓";
        case Kirigami.MessageType.Warning: return "!";
        case Kirigami.MessageType.Error: return "✕";
        default: return "i";
        }
    }

    visible: false
    padding: Kirigami.Units.largeSpacing
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding

    background: Rectangle {
        radius: root.position === InlineMessage.Position.Inline ? Kirigami.Units.cornerRadius : 0
        color: Qt.tint(root.Kirigami.Theme.backgroundColor,
                       Qt.rgba(root.__typeColor.r, root.__typeColor.g, root.__typeColor.b, 0.2))
        border.width: root.position === InlineMessage.Position.Inline ? 1 : 0
        border.color: root.__typeColor
    }

    contentItem: RowLayout {
        spacing: Kirigami.Units.largeSpacing

        Item {
            Layout.alignment: Qt.AlignTop
            implicitWidth: Kirigami.Units.iconSizes.smallMedium
            implicitHeight: Kirigami.Units.iconSizes.smallMedium
            Kirigami.Icon {
                id: customIcon
                anchors.fill: parent
                source: root.icon.source !== undefined && root.icon.source !== "" ? root.icon.source : root.icon.name
                visible: valid
            }
            Rectangle {
                anchors.fill: parent
                visible: !customIcon.valid
                radius: width / 2
                color: root.__typeColor
                QQC2.Label {
                    anchors.centerIn: parent
                    text: root.__typeGlyph
                    color: "white"
                    font.bold: true
                }
            }
        }

        QQC2.Label {
            id: label
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: root.text
            wrapMode: Text.WordWrap
            color: root.Kirigami.Theme.textColor
            onLinkHovered: link => root.linkHovered(link)
            onLinkActivated: link => root.linkActivated(link)
        }

        Repeater {
            model: root.actions
            delegate: QQC2.Button {
                required property var modelData
                Layout.alignment: Qt.AlignVCenter
                action: modelData
                visible: modelData.visible !== false
            }
        }

        QQC2.ToolButton {
            Layout.alignment: Qt.AlignTop
            visible: root.showCloseButton
            text: "✕"
            onClicked: root.visible = false
        }
    }
}
