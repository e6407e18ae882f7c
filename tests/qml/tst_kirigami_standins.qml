import QtQuick
import QtQuick.Controls as Controls
import QtQuick.Layouts
import QtTest
import org.kde.kirigami as Kirigami
import org.kde.config as KConfig

// The Kirigami and KConfig stand-ins behave as the desktop's pages rely on: page stack, wide
// mode, page pool, cards, inline message, form layout, prompt dialog, units, theme, passive
// notifications.
TestCase {
    id: testCase
    name: "KirigamiStandIns"
    when: windowShown

    property var window: null

    Component {
        id: windowComponent
        Kirigami.ApplicationWindow {
            title: "Orvik"
            width: Kirigami.Units.gridUnit * 65
            height: Kirigami.Units.gridUnit * 40
            minimumWidth: Kirigami.Units.gridUnit * 20
            minimumHeight: Kirigami.Units.gridUnit * 20
            visible: true
            pageStack.initialPage: Qt.resolvedUrl("standin_pages/PlainPage.qml")
            pageStack.columnView.columnResizeMode: pageStack.wideMode
                ? Kirigami.ColumnView.DynamicColumns : Kirigami.ColumnView.SingleColumn

            KConfig.WindowStateSaver {
                configGroupName: "MainWindow"
            }
        }
    }

    Component {
        id: scrollablePageComponent
        Kirigami.ScrollablePage {
            property bool gone: false
            title: "Lang"
            Component.onDestruction: gone = true
            Column {
                Repeater {
                    model: 60
                    Controls.Label {
                        required property int index
                        text: "Zeile " + index
                    }
                }
            }
        }
    }

    Component {
        id: listPageComponent
        Kirigami.ScrollablePage {
            title: "Liste"
            Kirigami.CardsListView {
                model: 40
                delegate: Kirigami.Card {
                    required property int index
                    banner.title: "Karte " + index
                }
            }
        }
    }

    Component {
        id: themedComponent
        Rectangle {
            property alias inner: inner
            Kirigami.Theme.colorSet: Kirigami.Theme.View
            color: Kirigami.Theme.backgroundColor
            Rectangle {
                id: inner
                color: Kirigami.Theme.backgroundColor
            }
        }
    }

    function init() {
        failOnWarning(/.?/);
        window = createTemporaryObject(windowComponent, testCase);
        verify(window !== null);
        waitForRendering(window.contentItem);
    }

    // The start page with its pool, pushed after the initial page is replaced.
    function openStartPage() {
        const start = window.pageStack.replace(Qt.resolvedUrl("standin_pages/StartPage.qml"),
                                               { "greeting": "Hallo" });
        verify(start !== null);
        compare(window.pageStack.depth, 1);
        return start;
    }

    function test_initialPageFromUrl() {
        compare(window.pageStack.depth, 1);
        compare(window.pageStack.currentItem.objectName, "PlainPage");
        compare(window.pageStack.currentItem.title, "Einfach");
        verify(!window.pageStack.wideMode, "one page is never wide mode");
        compare(window.pageStack.columnView.columnResizeMode, Kirigami.ColumnView.SingleColumn);
        compare(window.pageStack.currentItem.width, window.pageStack.width);

        const header = window.pageStack.currentItem.header;
        verify(header.visible);
        window.pageStack.globalToolBar.style = Kirigami.ApplicationHeaderStyle.None;
        verify(!header.visible, "no page header with the toolbar style None");
    }

    function test_pushPopAndReplace() {
        const first = window.pageStack.currentItem;
        const page = first.Kirigami.PageStack.push(scrollablePageComponent);
        compare(window.pageStack.depth, 2);
        compare(window.pageStack.currentItem, page);
        compare(window.pageStack.lastItem, page);
        compare(window.pageStack.get(0), first);
        compare(page.Kirigami.PageStack.pageStack, window.pageStack);

        // The scrollable page's content is as wide as the page and scrolls vertically.
        const content = page.mainItem;
        compare(content.width, page.flickable.width);
        verify(page.flickable.contentHeight > page.flickable.height);

        const popped = window.pageStack.pop();
        compare(popped, page);
        compare(window.pageStack.depth, 1);
        tryVerify(() => page === null || page.gone === undefined || page.gone, 1000,
                  "a page the row created is destroyed when popped");

        // A Flickable as the main item scrolls itself and fills the page.
        const listPage = window.pageStack.push(listPageComponent);
        verify(listPage.flickable instanceof ListView);
        compare(listPage.flickable.width, listPage.width - listPage.leftPadding - listPage.rightPadding);
        verify(listPage.flickable.contentHeight > listPage.flickable.height);
        window.pageStack.pop(first);
        compare(window.pageStack.depth, 1);

        const replaced = window.pageStack.replace(scrollablePageComponent);
        compare(window.pageStack.depth, 1);
        compare(window.pageStack.currentItem, replaced);
        window.pageStack.clear();
        compare(window.pageStack.depth, 0);
        compare(window.pageStack.currentItem, null);
    }

    function test_wideModeFollowsWidth() {
        const start = openStartPage();
        start.formAction.trigger();
        compare(window.pageStack.depth, 2);
        verify(window.pageStack.wideMode);
        compare(window.pageStack.columnView.columnResizeMode, Kirigami.ColumnView.DynamicColumns);
        const form = window.pageStack.currentItem;
        // Both columns show: the start page at its implicit width, the form page filling the rest.
        verify(start.visible && form.visible);
        compare(start.width, Kirigami.Units.gridUnit * 20);
        compare(form.x, start.width);
        compare(form.width, window.pageStack.width - start.width);

        window.width = Kirigami.Units.gridUnit * 30;
        tryVerify(() => !window.pageStack.wideMode);
        compare(window.pageStack.columnView.columnResizeMode, Kirigami.ColumnView.SingleColumn);
        verify(!start.visible, "only the current page shows in one column");
        verify(form.visible);
        compare(form.width, window.pageStack.width);

        window.width = Kirigami.Units.gridUnit * 65;
        tryVerify(() => window.pageStack.wideMode);
        verify(start.visible && form.visible);
    }

    function test_pagePoolActionReusesItsPage() {
        const start = openStartPage();
        verify(!start.formAction.checked);
        start.formAction.trigger();
        compare(window.pageStack.depth, 2);
        const form = window.pageStack.currentItem;
        compare(form.objectName, "FormPage");
        compare(form.greeting, "Hallo");
        compare(form.windowFromScope, window);
        compare(form.Kirigami.PageStack.pageStack, window.pageStack);
        verify(start.pool.lastLoadedUrl.toString().endsWith("standin_pages/FormPage.qml"));
        compare(start.pool.items.length, 1);
        verify(start.formAction.checked);

        // Another action of the pool replaces what follows the base page; the form stays pooled.
        start.plainAction.trigger();
        compare(window.pageStack.depth, 2);
        compare(window.pageStack.currentItem.objectName, "PlainPage");
        verify(!start.formAction.checked);
        verify(start.plainAction.checked);
        verify(!form.visible);
        compare(start.pool.items.length, 2);

        start.formAction.trigger();
        compare(window.pageStack.depth, 2);
        compare(window.pageStack.currentItem, form, "the pool hands out the same page again");
        start.formAction.trigger();
        compare(window.pageStack.depth, 2);
        compare(window.pageStack.currentItem, form);
    }

    function test_cardsInCardsLayout() {
        const start = openStartPage();
        const abstractCard = findChild(start, "abstractCard");
        const card = findChild(start, "card");
        verify(abstractCard !== null && card !== null);
        waitForRendering(start);
        verify(start.cards.columns >= 1);
        verify(abstractCard.width > 0 && abstractCard.height > 0);
        compare(abstractCard.height, card.height, "cards fill the height of their row");
        verify(abstractCard.header.visible);
        verify(abstractCard.header.y < abstractCard.contentItem.y, "the header is above the content");
        compare(card.banner.title, "Einfach");
        verify(card.footer.visible, "a card with a visible action shows its footer");
        compare(card.footer.visibleCount, 1);
        compare(abstractCard.Kirigami.Theme.backgroundColor, "#ffffff");

        mouseClick(abstractCard);
        compare(window.pageStack.currentItem.objectName, "FormPage");
        verify(abstractCard.highlighted, "highlighted while its action is checked");
    }

    function test_pageActionsFollowVisible() {
        const start = openStartPage();
        verify(!start.logoutAction.visible);
        compare(start.__visibleActionCount, 0);
        start.loggedIn = true;
        compare(start.__visibleActionCount, 1);
        compare(start.actions[0].text, "Abmelden");
    }

    function test_inlineMessageFormLayoutAndPromptDialog() {
        const start = openStartPage();
        start.formAction.trigger();
        const form = window.pageStack.currentItem;
        waitForRendering(form);

        verify(form.message.visible);
        compare(form.message.type, Kirigami.MessageType.Error);
        const hidden = createTemporaryQmlObject(
            "import org.kde.kirigami as Kirigami; Kirigami.InlineMessage { text: 'x' }", testCase);
        verify(!hidden.visible, "an inline message is hidden until shown");
        form.retryAction.trigger();
        compare(form.message.text, "Neuer Versuch.");

        // The form labels each field on its left, in the field's row.
        const field = form.nameField;
        compare(field.Kirigami.FormData.label, "Name:");
        tryVerify(() => findLabel(form.form, "Name:") !== null);
        const label = findLabel(form.form, "Name:");
        verify(label.visible);
        verify(label.x + label.width <= field.x);
        verify(Math.abs((label.y + label.height / 2) - (field.y + field.height / 2)) < field.height);

        const dialog = form.promptDialog;
        compare(dialog.standardButtons, Kirigami.Dialog.NoButton);
        dialog.open();
        tryCompare(dialog, "opened", true);
        compare(dialog.title, "Konto löschen?");
        const subtitle = findChild(dialog.contentItem, "promptDialogSubtitle");
        verify(subtitle.visible);
        compare(subtitle.text, "Soll Konto wirklich gelöscht werden?");
        const button = dialog.customFooterButton(dialog.customFooterActions[0]);
        verify(button !== null);
        compare(button.text, "Löschen");
        mouseClick(button);
        tryCompare(dialog, "visible", false);
        compare(form.deletions, 1);
        compare(window.passiveNotificationHistory, ["Der Account Konto wurde gelöscht!"]);
        tryVerify(() => findChild(window.contentItem, "passiveNotification") !== null);
        compare(findChild(window.contentItem, "passiveNotification").text,
                "Der Account Konto wurde gelöscht!");

        dialog.open();
        tryCompare(dialog, "opened", true);
        dialog.customFooterActions[1].trigger();
        tryCompare(dialog, "visible", false);
        compare(form.deletions, 1);
    }

    function findLabel(item, text) {
        for (let i = 0; i < item.children.length; ++i) {
            const child = item.children[i];
            if (child.text === text && child !== item)
                return child;
            const found = findLabel(child, text);
            if (found !== null)
                return found;
        }
        return null;
    }

    function test_unitsAndTheme() {
        compare(Kirigami.Units.gridUnit, 18);
        compare(Kirigami.Units.smallSpacing, 4);
        compare(Kirigami.Units.largeSpacing, 8);
        compare(Kirigami.Units.iconSizes.medium, 32);
        compare(window.width, Kirigami.Units.gridUnit * 65);

        const themed = createTemporaryObject(themedComponent, testCase);
        compare(themed.color, "#ffffff");
        compare(themed.inner.color, "#ffffff", "children inherit the colour set");
        themed.Kirigami.Theme.colorSet = Kirigami.Theme.Complementary;
        compare(themed.inner.color, themed.Kirigami.Theme.backgroundColor);
        verify(Qt.colorEqual(themed.inner.color, "#2a2e32"));
        compare(window.pageStack.currentItem.Kirigami.Theme.colorSet, Kirigami.Theme.Window);
        verify(Kirigami.Theme.highlightColor.a > 0);
    }
}
