pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls as Controls
import QtQuick.Layouts
import org.kde.kirigami as Kirigami
import cloud.kelvane.orvik 1.0

// The first column: the four areas of the application, as a navigation list while the page stack
// shows columns side by side and as cards otherwise, and the logout action.
Kirigami.ScrollablePage {
    id: pageRoot

    required property Login login

    // The window this page is shown in (none before the page stack has placed the page).
    readonly property Kirigami.ApplicationWindow mainWindow: Controls.ApplicationWindow.window as Kirigami.ApplicationWindow
    readonly property bool wideMode: pageRoot.mainWindow?.pageStack.wideMode ?? false

    objectName: "MainPage"
    title: "Orvik"
    leftPadding: 0
    rightPadding: 0
    topPadding: 0
    bottomPadding: 0
    implicitWidth: Kirigami.Units.gridUnit * 20

    background: Rectangle {
        Kirigami.Theme.colorSet: Kirigami.Theme.View
        Kirigami.Theme.inherit: false
        color: Kirigami.Theme.backgroundColor
    }

    // The logout is among the page's actions only while it is visible: Kirigami's tool bar starts
    // building a button for every listed action and tears down the one of a hidden action halfway.
    actions: pageRoot.login.loggedIn ? [logoutAction] : []

    Kirigami.Action {
        id: logoutAction
        objectName: "logoutAction"
        text: "Abmelden"
        visible: pageRoot.login.loggedIn
        onTriggered: pageRoot.logout()
    }

    // Logs out and takes the user off the pages that need a login: the page after the main page
    // becomes a new login page, unless it is the updates page, which works without one. Nothing
    // of the account stays: the members list is emptied and the pool's device and two-factor
    // pages are dropped, so that the next login, maybe of another account, loads them afresh.
    function logout() {
        pageRoot.login.logout();
        Owners.clear();
        const stack = pageRoot.mainWindow.pageStack;
        const page = stack.lastItem;
        if (!(page && page.objectName === "UpdatesPage") && stack.depth > 1) {
            // The last page is the one shown next to the main page; never replace the main page.
            stack.currentIndex = stack.depth - 1;
            stack.replace(pageRoot.createPage("pages/LoginPage.qml"));
        }
        // Out of the page stack by now; the pool deletes them once control returns to the
        // event loop.
        for (const url of [orvikAction.page, twoFactorAction.page]) {
            const pooled = mainPagePool.pageForUrl(url);
            if (pooled)
                mainPagePool.deletePage(pooled);
        }
    }

    // A new page from the document `file` (relative to this one) for the page stack. The page is
    // made here without a parent rather than by the stack from a URL or a Component, which would
    // give it a parent outside the scene; without one, the stack deletes the page once it leaves.
    function createPage(file: string): Kirigami.Page {
        const component = Qt.createComponent(Qt.resolvedUrl(file));
        return component.createObject(null, { "login": pageRoot.login }) as Kirigami.Page;
    }

    // Uploads the inventory and checks for devices near their end of support.
    Orvik {
        id: orvik
    }

    Component.onCompleted: {
        pageRoot.buildLayout();
        if (pageRoot.login.loggedIn) {
            orvik.sendData();
            orvik.checkEolDevices();
        }
    }

    // After each login: the inventory, the end-of-support check, the members, and the device
    // page of the navigation in place of the page next to this one. The main page alone does
    // this, however many login pages exist (the pool's one and those a logout puts in its place).
    Connections {
        target: pageRoot.login

        function onLoginSuccessful() {
            orvik.sendData();
            orvik.checkEolDevices();
            Owners.load();
            orvikAction.trigger();
        }
    }

    Kirigami.PagePool {
        id: mainPagePool
    }

    Kirigami.PagePoolAction {
        id: loginAction
        objectName: "loginAction"
        text: "Anmelden"
        page: "qrc:/cloud/kelvane/orvik/qml/ui/pages/LoginPage.qml"
        pagePool: mainPagePool
        basePage: pageRoot
        initialProperties: ({ "login": pageRoot.login })
    }

    Kirigami.PagePoolAction {
        id: updateAction
        objectName: "updateAction"
        text: "Updates"
        page: "qrc:/cloud/kelvane/orvik/qml/ui/pages/UpdatesPage.qml"
        pagePool: mainPagePool
        basePage: pageRoot
    }

    Kirigami.PagePoolAction {
        id: orvikAction
        objectName: "orvikAction"
        text: "Meine Geräte"
        page: "qrc:/cloud/kelvane/orvik/qml/ui/pages/OrvikPage.qml"
        pagePool: mainPagePool
        basePage: pageRoot
        initialProperties: ({ "login": pageRoot.login })
    }

    Kirigami.PagePoolAction {
        id: twoFactorAction
        objectName: "twoFactorAction"
        text: "Zwei Faktor Codes"
        page: "qrc:/cloud/kelvane/orvik/qml/ui/pages/TwoFactorPage.qml"
        pagePool: mainPagePool
        basePage: pageRoot
        initialProperties: ({ "login": pageRoot.login })
    }

    // One entry of the navigation list. The entry of the open page is highlighted (not every
    // Controls style shows "checked").
    component OrvikDelegate: Controls.ItemDelegate {
        Layout.fillWidth: true
        highlighted: checked
    }

    // One card of the narrow layout: a title, a text, and the highlight while its page is open.
    component OrvikCard: Kirigami.AbstractCard {
        id: card

        property string info: ""
        property string title: ""

        Layout.fillHeight: true
        Layout.maximumWidth: Kirigami.Units.gridUnit * 30
        implicitWidth: Kirigami.Units.gridUnit * 30
        activeFocusOnTab: true
        showClickFeedback: true
        highlighted: card.action !== null && card.action.checked

        header: Kirigami.Heading {
            level: 2
            text: card.title
        }
        contentItem: Controls.Label {
            text: card.info
            wrapMode: Text.WordWrap
        }
    }

    // The navigation list shows while the page stack shows columns side by side, the cards
    // otherwise. Each is built the first time its mode comes and then kept: the card or entry
    // whose click changes the mode is still handling that click.
    ColumnLayout {
        spacing: 0

        Loader {
            id: navigationListLoader
            Layout.fillWidth: true
            active: false
            visible: pageRoot.wideMode
            sourceComponent: navigationList
        }

        Loader {
            id: cardsLoader
            Layout.fillWidth: true
            Layout.leftMargin: Kirigami.Units.gridUnit
            Layout.rightMargin: Kirigami.Units.gridUnit
            Layout.topMargin: Kirigami.Units.largeSpacing
            active: false
            visible: !pageRoot.wideMode
            sourceComponent: cards
        }
    }

    onWideModeChanged: pageRoot.buildLayout()

    // Builds the layout of the current mode unless it exists.
    function buildLayout() {
        if (pageRoot.wideMode)
            navigationListLoader.active = true;
        else
            cardsLoader.active = true;
    }

    Component {
        id: navigationList

        ColumnLayout {
            objectName: "navigationList"
            spacing: 0

            OrvikDelegate {
                objectName: "loginDelegate"
                text: "Anmelden"
                action: loginAction
                visible: !pageRoot.login.loggedIn
            }
            OrvikDelegate {
                objectName: "updateDelegate"
                text: "Updates"
                action: updateAction
            }
            OrvikDelegate {
                objectName: "orvikDelegate"
                text: "Meine Geräte"
                action: orvikAction
                visible: pageRoot.login.loggedIn
            }
            OrvikDelegate {
                objectName: "twoFactorDelegate"
                text: "Zwei Faktor Codes"
                action: twoFactorAction
                visible: pageRoot.login.loggedIn
            }
        }
    }

    Component {
        id: cards

        Kirigami.CardsLayout {
            objectName: "cardsLayout"

            OrvikCard {
                objectName: "loginCard"
                title: "Anmelden"
                action: loginAction
                visible: !pageRoot.login.loggedIn
                info: "Hier kannst du dich bei Orvik anmelden um alle Features zu nutzen die den Server brauchen. Dazu zählt das automatische Inventar und auch der Zwei Faktor Dienst"
            }
            OrvikCard {
                objectName: "updateCard"
                title: "Updates"
                action: updateAction
                info: "Hier kannst du deinen Laptop aktuell halten. Einfach aufmachen, schauen ob es Updates gibt, installieren und etwas warten. Danach ist dein Laptop auf dem neuesten Stand."
            }
            OrvikCard {
                objectName: "orvikCard"
                title: "Meine Geräte"
                action: orvikAction
                visible: pageRoot.login.loggedIn
                info: "Hier kannst du dir alle deine Geräte anschauen, sei es dein Laptop oder ein Smartphone. Du bekommst Informationen zum Gerät und kannst auch schauen ob du bald ein neues brauchst."
            }
            OrvikCard {
                objectName: "twoFactorCard"
                title: "Zwei Faktor Codes"
                action: twoFactorAction
                visible: pageRoot.login.loggedIn
                info: "Du brauchst einen Zwei Faktor Code? Dann bist du hier genau richtig. Such einfach die entsprechende Website raus, kopier dir den Code und los gehts."
            }
        }
    }
}
