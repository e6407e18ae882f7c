import QtQuick
import QtQuick.Controls as QQC2
import QtQuick.Layouts
import org.kde.kirigami as Kirigami

// Kirigami.FormLayout: its items in a column on the right, each labelled on the left with its
// Kirigami.FormData.label; an item with FormData.isSection spans both columns with its label
// as a heading. A hidden item hides its label too.
Item {
    id: root

    property bool wideMode: true
    property var twinFormLayouts: []
    property int labelAlignment: Qt.AlignRight | Qt.AlignVCenter
    default property alias formData: grid.data

    implicitWidth: grid.implicitWidth
    implicitHeight: grid.implicitHeight
    Layout.fillWidth: true

    property var __labels: []

    function __isLabel(item) {
        for (const entry of __labels) {
            if (entry.label === item)
                return true;
        }
        return false;
    }

    function __labelFor(item) {
        for (const entry of __labels) {
            if (entry.item === item)
                return entry.label;
        }
        const label = labelComponent.createObject(grid, { "buddy": item });
        __labels = __labels.concat([{ "item": item, "label": label }]);
        return label;
    }

    function __relayout() {
        const fields = [];
        for (let i = 0; i < grid.children.length; ++i) {
            const child = grid.children[i];
            if (!__isLabel(child) && !(child instanceof Repeater))
                fields.push(child);
        }
        // Labels whose item left the form go with it.
        const kept = [];
        for (const entry of __labels) {
            if (fields.indexOf(entry.item) >= 0)
                kept.push(entry);
            else
                entry.label.destroy();
        }
        __labels = kept;
        let row = 0;
        for (const field of fields) {
            const label = __labelFor(field);
            const section = field.Kirigami.FormData.isSection;
            label.Layout.row = row;
            label.Layout.column = 0;
            label.Layout.columnSpan = section ? 2 : 1;
            if (section) {
                ++row;
                field.Layout.row = row;
                field.Layout.column = 0;
                field.Layout.columnSpan = 2;
            } else {
                field.Layout.row = row;
                field.Layout.column = 1;
            }
            ++row;
        }
    }

    Component {
        id: labelComponent
        Kirigami.Heading {
            property Item buddy
            readonly property bool section: buddy && buddy.Kirigami.FormData.isSection
            level: section ? 3 : 5
            visible: buddy && buddy.visible && text !== ""
            text: buddy ? buddy.Kirigami.FormData.label : ""
            wrapMode: Text.NoWrap
            horizontalAlignment: section ? Text.AlignLeft : Text.AlignRight
            Layout.alignment: section ? Qt.AlignLeft | Qt.AlignBottom : root.labelAlignment
        }
    }

    GridLayout {
        id: grid
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
        }
        columns: 2
        rowSpacing: Kirigami.Units.smallSpacing
        columnSpacing: Kirigami.Units.largeSpacing
        onChildrenChanged: Qt.callLater(root.__relayout)
    }

    Component.onCompleted: __relayout()
}
