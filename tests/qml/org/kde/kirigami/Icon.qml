import QtQuick
import org.kde.kirigami as Kirigami

// Kirigami.Icon: shows an image address (file, qrc, http, image provider). Icon theme names
// have no icon theme to come from here, so they leave the icon's area empty.
Item {
    id: root

    property var source
    property color color: "transparent"
    property bool isMask: false
    property string fallback: "unknown"
    property string placeholder: "image-png"
    property bool active: false
    property bool selected: false
    property bool animated: false
    property bool roundToIconSize: true
    readonly property bool valid: image.status === Image.Ready
    readonly property int status: image.status
    readonly property real paintedWidth: image.paintedWidth
    readonly property real paintedHeight: image.paintedHeight

    // A name of the icon theme has neither a scheme nor a path separator.
    function __isAddress(value) {
        if (value === undefined || value === null)
            return false;
        const text = value.toString();
        return text.length > 0 && (text.indexOf(":") >= 0 || text.indexOf("/") >= 0);
    }

    implicitWidth: Kirigami.Units.iconSizes.smallMedium
    implicitHeight: Kirigami.Units.iconSizes.smallMedium

    Image {
        id: image
        anchors.fill: parent
        source: root.__isAddress(root.source) ? root.source : ""
        fillMode: Image.PreserveAspectFit
        sourceSize.width: root.width
        sourceSize.height: root.height
        smooth: true
    }
}
