import QtQuick
import org.kde.kirigami as Kirigami

// The banner of a Card: an image with a title over it, or the title alone; no room when empty.
Item {
    id: root

    property string title
    property var titleIcon
    property int titleLevel: 1
    property int titleAlignment: Qt.AlignTop | Qt.AlignLeft
    property int titleWrapMode: Text.NoWrap
    property url source
    property int fillMode: Image.PreserveAspectCrop
    property size sourceSize
    readonly property bool empty: title === "" && source.toString() === ""

    visible: !empty
    implicitWidth: Math.max(image.visible ? image.implicitWidth : 0, heading.implicitWidth)
    implicitHeight: empty ? 0 : (image.visible ? Kirigami.Units.gridUnit * 8 : heading.implicitHeight)

    Image {
        id: image
        anchors.fill: parent
        visible: root.source.toString() !== ""
        source: root.source
        fillMode: root.fillMode
        sourceSize: root.sourceSize
        clip: true
    }
    Kirigami.Heading {
        id: heading
        anchors {
            left: parent.left
            right: parent.right
            bottom: image.visible ? parent.bottom : undefined
            top: image.visible ? undefined : parent.top
        }
        visible: text !== ""
        level: root.titleLevel
        text: root.title
        wrapMode: root.titleWrapMode
        elide: Text.ElideRight
    }
}
