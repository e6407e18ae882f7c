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

    objectName: "LoginPage"
    title: "Anmelden"
    Layout.fillWidth: true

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
            visible: loginPage.login.loginInProgress
        }
    }

    Connections {
        target: loginPage.login

        // Every login page object runs this, also one kept in the main page's pool and not shown.
        function onLoginSuccessful() {
            Owners.load();
            const stack = applicationWindow().pageStack;
            const properties = { "login": loginPage.login };
            if (stack.depth > 1) {
                // The page next to the main page gives way; the main page always stays.
                stack.currentIndex = stack.depth - 1;
                stack.replace(Qt.resolvedUrl("OrvikPage.qml"), properties);
            } else {
                stack.push(Qt.resolvedUrl("OrvikPage.qml"), properties);
            }
        }
    }
}
