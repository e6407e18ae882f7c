import QtQuick
import QtQuick.Controls as QQC2
import QtQuick.Templates as T

// Kirigami.Action: a Controls action that can be hidden, carries a tooltip and can hold
// child actions.
QQC2.Action {
    id: root

    property bool visible: true
    property string tooltip
    property bool separator: false
    property bool expandible: false
    property int displayHint: 0
    property Component displayComponent: null
    default property list<T.Action> children
    readonly property list<T.Action> visibleChildren: {
        const result = [];
        for (let i = 0; i < children.length; ++i) {
            if (children[i].visible !== false)
                result.push(children[i]);
        }
        return result;
    }
}
