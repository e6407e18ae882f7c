import QtQuick
import QtQuick.Controls as QQC2
import org.kde.kirigami as Kirigami

// Kirigami.ScrollablePage: a page whose content scrolls vertically. Its first item is the main
// item: as wide as the page inside the paddings and as high as it wants (at least the page);
// a Flickable (a ListView, say) as main item fills the page and scrolls itself. Other children
// (models, Connections, dialogs) are kept along.
Kirigami.Page {
    id: root

    default property alias scrollablePageData: holder.data
    readonly property Item mainItem: holder.children.length > 0 ? holder.children[0] : null
    property int verticalScrollBarPolicy: QQC2.ScrollBar.AsNeeded
    property int horizontalScrollBarPolicy: QQC2.ScrollBar.AlwaysOff
    property bool keyboardNavigationEnabled: true

    // Scrolls so that the item (inside the main item) is in view.
    function ensureVisible(item, xOffset, yOffset) {
        if (!item || mainItem === null || __mainIsFlickable)
            return;
        const pos = item.mapToItem(holder, xOffset || 0, yOffset || 0);
        if (pos.y < scroller.contentY)
            scroller.contentY = pos.y;
        else if (pos.y + item.height > scroller.contentY + scroller.height)
            scroller.contentY = Math.min(pos.y + item.height - scroller.height,
                                         Math.max(0, scroller.contentHeight - scroller.height));
    }

    readonly property bool __mainIsFlickable: mainItem !== null && mainItem instanceof Flickable

    flickable: __mainIsFlickable ? mainItem : scroller
    Kirigami.Theme.colorSet: Kirigami.Theme.View

    contentItem: Flickable {
        id: scroller
        clip: true
        interactive: !root.__mainIsFlickable
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width
        contentHeight: holder.height
        // As in Kirigami's desktop style, the bar stays in view while there is more to scroll
        // to (the default Controls style would show it only while scrolling).
        QQC2.ScrollBar.vertical: QQC2.ScrollBar {
            policy: {
                if (root.__mainIsFlickable)
                    return QQC2.ScrollBar.AlwaysOff;
                if (root.verticalScrollBarPolicy === QQC2.ScrollBar.AsNeeded)
                    return scroller.contentHeight > scroller.height ? QQC2.ScrollBar.AlwaysOn
                                                                    : QQC2.ScrollBar.AlwaysOff;
                return root.verticalScrollBarPolicy;
            }
        }

        Item {
            id: holder
            width: scroller.width
            height: root.__mainIsFlickable || root.mainItem === null
                    ? scroller.height
                    : Math.max(scroller.height, root.mainItem.implicitHeight)

            function fitChildren() {
                for (let i = 0; i < children.length; ++i) {
                    const child = children[i];
                    if (child.anchors.fill !== null || child.anchors.centerIn !== null)
                        continue;
                    if (i === 0 && root.__mainIsFlickable) {
                        child.anchors.fill = holder;
                        continue;
                    }
                    child.width = Qt.binding(() => holder.width);
                }
            }

            onChildrenChanged: fitChildren()
            Component.onCompleted: fitChildren()
        }
    }
}
