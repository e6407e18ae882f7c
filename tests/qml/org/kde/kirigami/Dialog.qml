import QtQuick
import QtQuick.Controls as QQC2
import QtQuick.Layouts
import QtQuick.Templates as T
import org.kde.kirigami as Kirigami

// Kirigami.Dialog: a modal Controls dialog centred in the window, titled, with a close button,
// its children stacked in a column as wide as the dialog, and a footer of standard buttons
// (standardButtons) and buttons for customFooterActions.
QQC2.Dialog {
    id: root

    default property alias dialogData: contentColumn.data
    readonly property alias dialogChildren: contentColumn.children
    readonly property Item mainItem: contentColumn.children.length > 0 ? contentColumn.children[0] : null
    property list<T.Action> customFooterActions
    property bool showCloseButton: true
    property bool flatFooterButtons: false
    property real preferredWidth: -1
    property real preferredHeight: -1
    property real absoluteMaximumWidth: parent ? parent.width - Kirigami.Units.largeSpacing * 4 : Kirigami.Units.gridUnit * 60
    property real absoluteMaximumHeight: parent ? parent.height - Kirigami.Units.largeSpacing * 4 : Kirigami.Units.gridUnit * 40
    property real maximumWidth: Math.min(absoluteMaximumWidth, Kirigami.Units.gridUnit * 40)
    property real maximumHeight: absoluteMaximumHeight
    property Component footerLeadingComponent: null
    property Component footerTrailingComponent: null

    function customFooterButton(action) {
        for (let i = 0; i < footerBox.count; ++i) {
            const button = footerBox.itemAt(i);
            if (button && button.action === action)
                return button;
        }
        return null;
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    standardButtons: QQC2.Dialog.Close
    padding: Kirigami.Units.largeSpacing
    width: Math.min(preferredWidth >= 0 ? preferredWidth : implicitWidth, maximumWidth)
    height: Math.min(preferredHeight >= 0 ? preferredHeight : implicitHeight, maximumHeight)
    clip: true

    contentItem: ColumnLayout {
        id: contentColumn
        spacing: Kirigami.Units.smallSpacing

        function fitChildren() {
            for (let i = 0; i < children.length; ++i)
                children[i].Layout.fillWidth = true;
        }
        onChildrenChanged: fitChildren()
        Component.onCompleted: fitChildren()
    }

    header: T.Control {
        padding: Kirigami.Units.largeSpacing
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        contentItem: RowLayout {
            spacing: Kirigami.Units.smallSpacing
            Kirigami.Heading {
                Layout.fillWidth: true
                level: 2
                text: root.title
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
            }
            QQC2.ToolButton {
                visible: root.showCloseButton
                text: "✕"
                onClicked: root.reject()
            }
        }
    }

    footer: QQC2.DialogButtonBox {
        id: footerBox
        visible: count > 0
        standardButtons: root.standardButtons
        Repeater {
            model: root.customFooterActions
            delegate: QQC2.Button {
                required property var modelData
                action: modelData
                visible: modelData.visible !== false
                flat: root.flatFooterButtons
                QQC2.DialogButtonBox.buttonRole: QQC2.DialogButtonBox.ActionRole
            }
        }
    }
}
