import QtQuick

// The "icon" group of the module's controls: a theme name or an address, a size and a tint.
QtObject {
    property string name
    property var source
    property real width
    property real height
    property color color: "transparent"
}
