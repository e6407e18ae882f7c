import QtQuick
import QtQuick.Controls as QQC2
import QtQuick.Layouts
import QtQuick.Templates as T
import org.kde.kirigami as Kirigami

// Kirigami.AbstractCard: a clickable rounded card with a header (on top, or on the left with
// headerOrientation Qt.Horizontal), the contentItem, and a footer at the bottom. A hidden
// header or footer takes no room. Inside a ListView it is as wide as the view.
T.ItemDelegate {
    id: root

    property Item header: null
    property int headerOrientation: Qt.Vertical
    property Item footer: null
    property bool showClickFeedback: false

    readonly property real __spacing: Kirigami.Units.largeSpacing
    readonly property bool __hasHeader: header !== null && header.visible
    readonly property bool __hasFooter: footer !== null && footer.visible
    readonly property bool __headerOnTop: headerOrientation !== Qt.Horizontal

    Kirigami.Theme.colorSet: Kirigami.Theme.View
    Kirigami.Theme.inherit: false

    Layout.fillWidth: true
    hoverEnabled: showClickFeedback
    leftPadding: __spacing + (__hasHeader && !__headerOnTop ? header.implicitWidth + __spacing : 0)
    rightPadding: __spacing
    topPadding: __spacing + (__hasHeader && __headerOnTop ? header.implicitHeight + __spacing : 0)
    bottomPadding: __spacing + (__hasFooter ? footer.implicitHeight + __spacing : 0)

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding,
                            __hasHeader && __headerOnTop ? header.implicitWidth + 2 * __spacing : 0,
                            __hasFooter ? footer.implicitWidth + 2 * __spacing : 0)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             __hasHeader && !__headerOnTop ? header.implicitHeight + 2 * __spacing : 0)

    Binding {
        target: root
        property: "width"
        when: root.ListView.view !== null
        value: root.ListView.view ? root.ListView.view.width - root.ListView.view.leftMargin
                                    - root.ListView.view.rightMargin : 0
        restoreMode: Binding.RestoreBindingOrValue
    }

    Item {
        id: headerSlot
        x: root.__spacing
        y: root.__spacing
        width: root.__headerOnTop ? root.width - 2 * root.__spacing
                                  : (root.header ? root.header.implicitWidth : 0)
        height: root.__headerOnTop ? (root.header ? root.header.implicitHeight : 0)
                                   : root.height - 2 * root.__spacing
    }

    Item {
        id: footerSlot
        x: root.__spacing
        y: root.height - root.__spacing - height
        width: root.width - 2 * root.__spacing
        height: root.footer ? root.footer.implicitHeight : 0
    }

    property Item __placedHeader: null
    property Item __placedFooter: null

    // Puts the item into its slot, filling it, and takes the one placed there before out.
    function __place(item, previous, slot) {
        if (previous && previous !== item) {
            previous.anchors.fill = undefined;
            previous.parent = null;
        }
        if (item) {
            item.parent = slot;
            item.anchors.fill = slot;
        }
        return item;
    }

    onHeaderChanged: __placedHeader = __place(header, __placedHeader, headerSlot)
    onFooterChanged: __placedFooter = __place(footer, __placedFooter, footerSlot)
    Component.onCompleted: {
        __placedHeader = __place(header, __placedHeader, headerSlot);
        __placedFooter = __place(footer, __placedFooter, footerSlot);
    }

    background: Rectangle {
        radius: Kirigami.Units.cornerRadius
        color: {
            const base = root.Kirigami.Theme.backgroundColor;
            const highlight = root.Kirigami.Theme.highlightColor;
            if (root.highlighted || root.checked || (root.showClickFeedback && root.down))
                return Qt.tint(base, Qt.rgba(highlight.r, highlight.g, highlight.b, 0.25));
            return base;
        }
        border.width: 1
        border.color: (root.showClickFeedback && root.hovered) || root.visualFocus
                      ? root.Kirigami.Theme.highlightColor : root.Kirigami.Theme.separatorColor
    }
}
