import QtQuick
import QtQuick.Controls as QQC2
import QtQuick.Layouts
import QtQuick.Templates as T
import org.kde.kirigami as Kirigami

// Kirigami.GlobalDrawer: a drawer on the window's leading edge listing its actions.
QQC2.Drawer {
    id: root

    property string title
    property list<T.Action> actions
    property bool isMenu: false
    property bool collapsible: false
    property bool collapsed: false
    property bool showHeaderWhenCollapsed: false
    default property alias topContent: column.data

    edge: Qt.LeftEdge
    width: Kirigami.Units.gridUnit * 14
    height: parent ? parent.height : 0

    contentItem: ColumnLayout {
        id: column
        spacing: 0
        Kirigami.Heading {
            Layout.fillWidth: true
            Layout.margins: Kirigami.Units.largeSpacing
            level: 2
            text: root.title
            visible: text !== ""
        }
        Repeater {
            model: root.actions
            delegate: QQC2.ItemDelegate {
                required property var modelData
                Layout.fillWidth: true
                action: modelData
                visible: modelData.visible !== false
                onClicked: root.close()
            }
        }
        Item {
            Layout.fillHeight: true
        }
    }
}
