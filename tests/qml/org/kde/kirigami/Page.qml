import QtQuick
import QtQuick.Controls as QQC2
import QtQuick.Layouts
import QtQuick.Templates as T
import org.kde.kirigami as Kirigami

// Kirigami.Page: a Controls page with a grid unit of padding. Its header shows the title and
// the page's actions (Kirigami shows them in the window's toolbar), and a back button while
// the page stack shows one column and this page is not its first.
QQC2.Page {
    id: root

    property list<T.Action> actions
    property Flickable flickable: null
    property bool refreshing: false
    property bool supportsRefreshing: false
    property int globalToolBarStyle: 0
    property Component titleDelegate: null
    readonly property bool isCurrentPage: __pageRow === null || __pageRow.currentItem === root
    readonly property Item __pageRow: Kirigami.PageStack.pageStack
    readonly property int __visibleActionCount: {
        let count = 0;
        for (let i = 0; i < actions.length; ++i) {
            if (actions[i].visible !== false)
                ++count;
        }
        return count;
    }

    signal backRequested(var event)

    padding: Kirigami.Units.gridUnit
    Kirigami.Theme.colorSet: Kirigami.Theme.Window

    background: Rectangle {
        color: Kirigami.Theme.backgroundColor
    }

    header: QQC2.ToolBar {
        id: toolBar
        Kirigami.Theme.colorSet: Kirigami.Theme.Header
        implicitHeight: Math.max(implicitContentHeight + topPadding + bottomPadding,
                                 Kirigami.Units.gridUnit * 2)
        visible: (root.title !== "" || root.__visibleActionCount > 0)
                 && !(root.__pageRow !== null && root.__pageRow.globalToolBar !== undefined
                      && root.__pageRow.globalToolBar.style === Kirigami.ApplicationHeaderStyle.None)
        background: Rectangle {
            color: toolBar.Kirigami.Theme.backgroundColor
            Kirigami.Separator {
                anchors {
                    left: parent.left
                    right: parent.right
                    bottom: parent.bottom
                }
            }
        }
        contentItem: RowLayout {
            spacing: Kirigami.Units.smallSpacing
            QQC2.ToolButton {
                visible: root.__pageRow !== null && root.__pageRow.wideMode !== undefined
                         && !root.__pageRow.wideMode && root.__pageRow.currentIndex > 0
                         && root.__pageRow.currentItem === root
                text: "‹"
                onClicked: {
                    const event = { accepted: false };
                    root.backRequested(event);
                    if (!event.accepted)
                        root.__pageRow.goBack();
                }
            }
            Kirigami.Heading {
                Layout.fillWidth: true
                Layout.leftMargin: Kirigami.Units.smallSpacing
                level: 2
                text: root.title
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
                maximumLineCount: 1
            }
            Row {
                spacing: Kirigami.Units.smallSpacing
                Repeater {
                    model: root.actions
                    delegate: QQC2.ToolButton {
                        required property var modelData
                        action: modelData
                        visible: modelData.visible !== false
                        display: QQC2.AbstractButton.TextBesideIcon
                    }
                }
            }
        }
    }
}
