import QtQuick
import QtQuick.Controls as Controls
import QtQuick.Layouts
import org.kde.kirigami as Kirigami
import cloud.kelvane.orvik 1.0

// Starts the browser login; once a login has been stored, the device page takes this page's
// place.
Kirigami.ScrollablePage {
    id: loginPage

    required property Login login

    // The window the page was last shown in. A page of the main page's pool follows the login
    // also while it is out of the page stack, and so out of the window: the window is remembered
    // rather than looked up when the login arrives.
    property Kirigami.ApplicationWindow mainWindow: null

    objectName: "LoginPage"
    title: "Anmelden"
    Layout.fillWidth: true
    // The column after the main page, filling the rest of a wide window. Said outright, since the
    // page stack otherwise gives a page it puts back (one from the main page's pool) its implicit
    // width for a moment, and the inline messages' layout trips over that.
    Kirigami.ColumnView.fillWidth: true

    Controls.ApplicationWindow.onWindowChanged: {
        const shownIn = loginPage.Controls.ApplicationWindow.window as Kirigami.ApplicationWindow;
        if (shownIn)
            loginPage.mainWindow = shownIn;
    }

    ColumnLayout {
        spacing: Kirigami.Units.smallSpacing

        Kirigami.InlineMessage {
            id: loginMessage
            objectName: "loginMessage"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop | Qt.AlignLeft
            visible: true
            text: "Zum Anmelden musst du einfach nur den Button unten klicken. Der Rest passiert automatisch."
            actions: [
                Kirigami.Action {
                    objectName: "startLoginAction"
                    text: "Login starten"
                    visible: !loginPage.login.loginInProgress
                    onTriggered: {
                        loginMessage.text = "Der Login wurde gestartet, bitte schau in deinem Browser nach.";
                        loginPage.login.triggerLogin();
                    }
                }
            ]
        }

        Controls.BusyIndicator {
            objectName: "loginBusyIndicator"
            Layout.alignment: Qt.AlignTop | Qt.AlignHCenter
            // A hidden indicator that still runs keeps the window redrawing.
            running: loginPage.login.loginInProgress
            visible: running
        }
    }

    Connections {
        target: loginPage.login

        // Every login page object runs this, also one kept in the main page's pool and not shown.
        function onLoginSuccessful() {
            Owners.load();
            const stack = loginPage.mainWindow.pageStack;
            // Made here without a parent rather than by the stack from a URL or a Component, which
            // would give it a parent outside the scene; without one, the stack deletes the page
            // once it leaves.
            const component = Qt.createComponent(Qt.resolvedUrl("OrvikPage.qml"));
            const devicePage = component.createObject(null, { "login": loginPage.login });
            if (stack.depth > 1) {
                // The page next to the main page gives way; the main page always stays.
                stack.currentIndex = stack.depth - 1;
                stack.replace(devicePage);
            } else {
                stack.push(devicePage);
            }
        }
    }
}
