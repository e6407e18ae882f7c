import QtQuick

// Kirigami.PagePool: one page per URL, created on first use and kept (cachePages) until
// deletePage. Relative URLs resolve against the document that declares the pool.
QtObject {
    id: root

    property bool cachePages: true
    readonly property alias lastLoadedUrl: state.lastLoadedUrl
    readonly property alias lastLoadedItem: state.lastLoadedItem
    readonly property alias items: state.items
    readonly property alias urls: state.urls

    property QtObject __state: QtObject {
        id: state
        property url lastLoadedUrl
        property Item lastLoadedItem: null
        property var items: []
        property var urls: []
        property var components: ({})
    }

    // Pages wait here, out of any window, until a page stack takes them.
    property Item __shelf: Item {
        visible: false
    }

    function resolvedUrl(file, context) {
        if (file === undefined || file === null)
            return "";
        return Qt.resolvedUrl(file.toString(), context || root);
    }

    function isLocalUrl(url) {
        const text = resolvedUrl(url).toString();
        return text.startsWith("file:") || text.startsWith("qrc:") || text.startsWith(":");
    }

    function __indexOfUrl(url) {
        const text = resolvedUrl(url).toString();
        for (let i = 0; i < state.urls.length; ++i) {
            if (state.urls[i].toString() === text)
                return i;
        }
        return -1;
    }

    function loadPage(url, callback) {
        return loadPageWithProperties(url, {}, callback);
    }

    function loadPageWithProperties(url, properties, callback) {
        const resolved = resolvedUrl(url);
        const text = resolved.toString();
        const known = __indexOfUrl(text);
        let item = null;
        if (cachePages && known >= 0) {
            item = state.items[known];
        } else {
            let component = state.components[text];
            if (component === undefined) {
                component = Qt.createComponent(text);
                if (component.status !== Component.Ready) {
                    console.warn("PagePool: cannot load", text + ":", component.errorString());
                    return null;
                }
                const components = state.components;
                components[text] = component;
                state.components = components;
            }
            item = component.createObject(__shelf, properties || {});
            if (item === null) {
                console.warn("PagePool: could not create a page from", text);
                return null;
            }
            if (cachePages) {
                state.items = state.items.concat([item]);
                state.urls = state.urls.concat([resolved]);
            }
        }
        state.lastLoadedUrl = resolved;
        state.lastLoadedItem = item;
        if (typeof callback === "function") {
            callback(item);
            return null;
        }
        return item;
    }

    function pageForUrl(url) {
        const index = __indexOfUrl(url);
        return index >= 0 ? state.items[index] : null;
    }

    function urlForPage(page) {
        const index = state.items.indexOf(page);
        return index >= 0 ? state.urls[index] : "";
    }

    function contains(page) {
        if (page === undefined || page === null)
            return false;
        if (typeof page === "object" && page.width !== undefined)
            return state.items.indexOf(page) >= 0;
        return __indexOfUrl(page) >= 0;
    }

    function deletePage(page) {
        let index = -1;
        if (typeof page === "object" && page !== null && page.width !== undefined)
            index = state.items.indexOf(page);
        else
            index = __indexOfUrl(page);
        if (index < 0)
            return;
        const item = state.items[index];
        const items = state.items.slice();
        const urls = state.urls.slice();
        items.splice(index, 1);
        urls.splice(index, 1);
        state.items = items;
        state.urls = urls;
        if (state.lastLoadedItem === item) {
            state.lastLoadedItem = null;
            state.lastLoadedUrl = "";
        }
        item.destroy();
    }

    function clear() {
        const items = state.items;
        state.items = [];
        state.urls = [];
        state.lastLoadedItem = null;
        state.lastLoadedUrl = "";
        for (const item of items)
            item.destroy();
    }
}
