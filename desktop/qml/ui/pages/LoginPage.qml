import QtQuick
import QtQuick.Controls as Controls
import QtQuick.Layouts
import org.kde.kirigami as Kirigami
import cloud.kelvane.orvik 1.0

// Starts the browser login; once a login has been stored, the main page puts its device page in
// this page's place.
Kirigami.ScrollablePage {
    id: loginPage

    required property Login login

    objectName: "LoginPage"
    title: "Anmelden"
    Layout.fillWidth: true
    // The column after the main page, filling the rest of a wide window. Said outright, since the
    // page stack otherwise gives a page it puts back (one from the main page's pool) its implicit
    // width for a moment, and the inline messages' layout trips over that.
    Kirigami.ColumnView.fillWidth: true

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
}
