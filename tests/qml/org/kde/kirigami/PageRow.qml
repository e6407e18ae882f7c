import QtQuick
import QtQuick.Controls as QQC2
import org.kde.kirigami as Kirigami

// Kirigami.PageRow: pages side by side in columns. In wide mode (room for two default columns
// and at least two pages) the columns are laid out from the left, the last one filling the
// rest; otherwise, or with the SingleColumn resize mode, only the current page shows.
// Pages the row created itself (from a URL or a Component) are destroyed when they leave it;
// pages handed in as items (a PagePool's, for instance) are only taken out of view.
Item {
    id: root

    property var initialPage
    property int defaultColumnWidth: Kirigami.Units.gridUnit * 20
    property int currentIndex: -1
    property bool popHiddenPages: false
    property bool interactive: true
    property bool separatorVisible: true
    readonly property GlobalToolBar globalToolBar: GlobalToolBar {}
    property QtObject leftSidebar: null

    readonly property alias columnView: columnViewItem
    readonly property alias layers: layerStack
    readonly property int depth: __pages.length
    readonly property var items: __pages
    readonly property Item currentItem: currentIndex >= 0 && currentIndex < depth ? __pages[currentIndex] : null
    readonly property Item lastItem: depth > 0 ? __pages[depth - 1] : null
    readonly property bool wideMode: width >= defaultColumnWidth * 2 && depth >= 2
    readonly property var visibleItems: __visible
    readonly property Item leadingVisibleItem: __visible.length > 0 ? __visible[0] : null
    readonly property Item trailingVisibleItem: __visible.length > 0 ? __visible[__visible.length - 1] : null
    readonly property Item firstVisibleItem: leadingVisibleItem
    readonly property Item lastVisibleItem: trailingVisibleItem

    signal pagePushed(Item page)
    signal pageInserted(int position, Item page)
    signal pageRemoved(Item page)

    property var __pages: []
    property var __owned: []
    property var __visible: []
    property var __separators: []

    // Makes a page item out of an item, a Component or a URL; null (with a warning) if it fails.
    function __makePage(page, properties) {
        if (page === undefined || page === null)
            return null;
        if (typeof page === "object" && typeof page.createObject === "function") {
            const made = page.createObject(columnViewItem, properties || {});
            if (made === null)
                console.warn("PageRow: could not create a page from", page);
            return made === null ? null : { item: made, owned: true };
        }
        if (typeof page === "object" && page.width !== undefined && page.parent !== undefined) {
            if (properties) {
                for (const key in properties)
                    page[key] = properties[key];
            }
            return { item: page, owned: false };
        }
        const component = Qt.createComponent(page.toString());
        if (component.status !== Component.Ready) {
            console.warn("PageRow: cannot load", page.toString() + ":", component.errorString());
            return null;
        }
        const item = component.createObject(columnViewItem, properties || {});
        if (item === null) {
            console.warn("PageRow: could not create a page from", page.toString());
            return null;
        }
        return { item: item, owned: true };
    }

    function __adopt(made) {
        made.item.parent = columnViewItem;
        made.item.visible = true;
        made.item.implicitWidthChanged.connect(__layout);
    }

    function __release(item, owned) {
        item.implicitWidthChanged.disconnect(__layout);
        item.visible = false;
        if (owned)
            item.destroy();
        else
            item.parent = null;
    }

    function __indexOf(page) {
        if (typeof page === "number")
            return page >= 0 && page < depth ? page : -1;
        return __pages.indexOf(page);
    }

    // Takes out every page from index `from` on; returns the last page taken out.
    function __removeFrom(from) {
        let removed = null;
        const pages = __pages.slice();
        const owned = __owned.slice();
        while (pages.length > from) {
            const item = pages.pop();
            const itemOwned = owned.pop();
            __pages = pages.slice();
            __owned = owned.slice();
            if (currentIndex >= __pages.length)
                currentIndex = __pages.length - 1;
            pageRemoved(item);
            __release(item, itemOwned);
            removed = item;
        }
        __layout();
        return removed;
    }

    function __insert(position, made) {
        const pages = __pages.slice();
        const owned = __owned.slice();
        pages.splice(position, 0, made.item);
        owned.splice(position, 0, made.owned);
        __adopt(made);
        __owned = owned;
        __pages = pages;
    }

    function push(page, properties) {
        if (Array.isArray(page)) {
            let last = null;
            for (const one of page)
                last = push(one, properties);
            return last;
        }
        const existing = __indexOf(page);
        if (existing >= 0) {
            currentIndex = existing;
            __layout();
            return page;
        }
        if (currentIndex >= 0 && currentIndex < depth - 1)
            __removeFrom(currentIndex + 1);
        const made = __makePage(page, properties);
        if (made === null)
            return null;
        __insert(depth, made);
        currentIndex = depth - 1;
        __layout();
        pagePushed(made.item);
        return made.item;
    }

    function insertPage(position, page, properties) {
        const made = __makePage(page, properties);
        if (made === null)
            return null;
        const at = Math.max(0, Math.min(position, depth));
        __insert(at, made);
        if (currentIndex >= at || currentIndex < 0)
            currentIndex = Math.min(currentIndex + 1, depth - 1);
        __layout();
        pageInserted(at, made.item);
        return made.item;
    }

    // pop(): takes out the last page. pop(page): takes out every page after `page`.
    // pop(null): takes out every page after the first.
    function pop(page) {
        if (depth === 0)
            return null;
        if (page === undefined)
            return __removeFrom(depth - 1);
        if (page === null)
            return __removeFrom(1);
        const index = __indexOf(page);
        if (index < 0)
            return null;
        return __removeFrom(index + 1);
    }

    function replace(page, properties) {
        if (depth === 0)
            return push(page, properties);
        const at = currentIndex >= 0 ? currentIndex : depth - 1;
        const made = __makePage(page, properties);
        if (made === null)
            return null;
        __removeFrom(at);
        __insert(depth, made);
        currentIndex = depth - 1;
        __layout();
        pagePushed(made.item);
        return made.item;
    }

    function removePage(page) {
        const index = __indexOf(page);
        if (index < 0)
            return null;
        const item = __pages[index];
        const itemOwned = __owned[index];
        const pages = __pages.slice();
        const owned = __owned.slice();
        pages.splice(index, 1);
        owned.splice(index, 1);
        __pages = pages;
        __owned = owned;
        if (currentIndex >= index)
            currentIndex = Math.max(currentIndex - 1, depth > 0 ? 0 : -1);
        pageRemoved(item);
        __release(item, itemOwned);
        __layout();
        return item;
    }

    function movePage(fromPos, toPos) {
        if (fromPos < 0 || fromPos >= depth || toPos < 0 || toPos >= depth)
            return;
        const pages = __pages.slice();
        const owned = __owned.slice();
        const item = pages.splice(fromPos, 1)[0];
        const itemOwned = owned.splice(fromPos, 1)[0];
        pages.splice(toPos, 0, item);
        owned.splice(toPos, 0, itemOwned);
        __owned = owned;
        __pages = pages;
        __layout();
    }

    function clear() {
        __removeFrom(0);
        currentIndex = -1;
    }

    function get(idx) {
        return idx >= 0 && idx < depth ? __pages[idx] : null;
    }

    function goBack(event) {
        if (layers.depth > 0) {
            layers.pop();
            return;
        }
        if (currentIndex > 0)
            currentIndex = currentIndex - 1;
    }

    function goForward() {
        if (currentIndex < depth - 1)
            currentIndex = currentIndex + 1;
    }

    function flickBack() {
        goBack();
    }

    function pushDialogLayer(page, properties, windowProperties) {
        return layers.push(page, properties || {});
    }

    function __layout() {
        const pages = __pages;
        const count = pages.length;
        const viewWidth = columnViewItem.width;
        const viewHeight = columnViewItem.height;
        const single = !wideMode || columnViewItem.columnResizeMode === Kirigami.ColumnView.SingleColumn;
        const shown = [];
        const separators = [];
        if (single) {
            for (let i = 0; i < count; ++i) {
                const page = pages[i];
                page.x = 0;
                page.y = 0;
                page.width = viewWidth;
                page.height = viewHeight;
                page.visible = i === currentIndex;
                if (page.visible)
                    shown.push(page);
            }
        } else {
            const columnWidth = columnViewItem.columnWidth > 0 ? columnViewItem.columnWidth : defaultColumnWidth;
            const widths = [];
            let used = 0;
            for (let i = 0; i < count - 1; ++i) {
                const page = pages[i];
                let w = columnWidth;
                if (columnViewItem.columnResizeMode === Kirigami.ColumnView.DynamicColumns && page.implicitWidth > 0)
                    w = page.implicitWidth;
                widths.push(w);
                used += w;
            }
            widths.push(Math.max(viewWidth - used, columnWidth));
            used += widths[count - 1];
            let x = Math.min(0, viewWidth - used);
            for (let i = 0; i < count; ++i) {
                const page = pages[i];
                page.x = x;
                page.y = 0;
                page.width = widths[i];
                page.height = viewHeight;
                page.visible = x + widths[i] > 0 && x < viewWidth;
                if (page.visible)
                    shown.push(page);
                if (i > 0 && page.visible)
                    separators.push(x);
                x += widths[i];
            }
        }
        __visible = shown;
        __separators = separators;
    }

    onWidthChanged: __layout()
    onHeightChanged: __layout()
    onWideModeChanged: __layout()
    onCurrentIndexChanged: __layout()
    onDefaultColumnWidthChanged: __layout()
    onInitialPageChanged: {
        if (__completed) {
            clear();
            push(initialPage);
        }
    }

    property bool __completed: false
    Component.onCompleted: {
        __completed = true;
        if (initialPage !== undefined && initialPage !== null)
            push(initialPage);
    }

    Kirigami.ColumnView {
        id: columnViewItem
        anchors.fill: parent
        clip: true
        columnWidth: root.defaultColumnWidth
        onColumnResizeModeChanged: root.__layout()
        onColumnWidthChanged: root.__layout()
        onWidthChanged: root.__layout()
        onHeightChanged: root.__layout()
    }

    Repeater {
        model: root.separatorVisible && columnViewItem.separatorVisible ? root.__separators : []
        delegate: Kirigami.Separator {
            required property real modelData
            x: modelData
            y: 0
            z: 1
            height: root.height
        }
    }

    QQC2.StackView {
        id: layerStack
        anchors.fill: parent
        z: 2
        visible: depth > 0
    }
}
