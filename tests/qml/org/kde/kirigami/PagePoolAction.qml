import QtQuick
import QtQuick.Templates as T
import org.kde.kirigami as Kirigami

// Kirigami.PagePoolAction: triggering it takes its page from the pool (creating it the first
// time, with initialProperties) and shows it in the page stack right after basePage (every
// page after basePage leaves the stack first). Checked while its page is the pool's last
// loaded page and in the stack.
Kirigami.Action {
    id: root

    property string page
    property Kirigami.PagePool pagePool
    property Item pageStack: typeof applicationWindow !== "undefined" ? applicationWindow().pageStack : null
    property T.Page basePage
    property bool useLayers: false
    property var initialProperties
    readonly property QtObject layers: pageStack && pageStack.layers !== undefined ? pageStack.layers : null

    function pageItem() {
        return pagePool ? pagePool.pageForUrl(pagePool.resolvedUrl(page, root)) : null;
    }

    function stackContainsPage() {
        const item = pageItem();
        return item !== null && pageStack !== null && pageStack.items !== undefined
               && pageStack.items.indexOf(item) >= 0;
    }

    function layerContainsPage() {
        const item = pageItem();
        if (item === null || layers === null)
            return false;
        for (let i = 0; i < layers.depth; ++i) {
            if (layers.get(i) === item)
                return true;
        }
        return false;
    }

    checkable: true
    checked: pagePool !== null && page !== "" && pageStack !== null
             && pagePool.lastLoadedUrl.toString() === pagePool.resolvedUrl(page, root).toString()
             && pageStack.items !== undefined && pageStack.items.indexOf(pagePool.lastLoadedItem) >= 0

    onTriggered: {
        if (page === "" || pagePool === null || pageStack === null)
            return;
        let properties = initialProperties;
        if (typeof properties === "function")
            properties = properties();
        if (properties !== undefined && properties !== null && typeof properties !== "object") {
            console.warn("PagePoolAction: initialProperties must be an object");
            return;
        }
        const item = pagePool.loadPageWithProperties(pagePool.resolvedUrl(page, root), properties || {});
        if (item === null)
            return;
        if (useLayers && layers !== null) {
            if (!layerContainsPage())
                layers.push(item);
            return;
        }
        const items = pageStack.items;
        const baseIndex = basePage ? items.indexOf(basePage) : -1;
        const itemIndex = items.indexOf(item);
        if (itemIndex >= 0 && (baseIndex < 0 || itemIndex <= baseIndex)) {
            pageStack.currentIndex = itemIndex;
            return;
        }
        if (baseIndex >= 0)
            pageStack.pop(basePage);
        else if (itemIndex >= 0)
            pageStack.removePage(item);
        pageStack.push(item);
        pageStack.currentIndex = pageStack.depth - 1;
    }
}
