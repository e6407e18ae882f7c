import QtQuick
import QtQuick.Controls as Controls
import QtQuick.Layouts
import org.kde.kirigami as Kirigami

// A page of the self-check's pool: an inline message, a form and a prompt dialog.
Kirigami.ScrollablePage {
    id: formPage

    required property string greeting
    readonly property var windowFromScope: applicationWindow()
    property int deletions: 0

    readonly property alias message: message
    readonly property alias form: form
    readonly property alias nameField: nameField
    readonly property alias promptDialog: promptDialog
    readonly property alias retryAction: retryAction

    objectName: "FormPage"
    title: "Formular"

    ColumnLayout {
        spacing: Kirigami.Units.smallSpacing

        Kirigami.Heading {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: formPage.greeting
        }

        Kirigami.InlineMessage {
            id: message
            Layout.fillWidth: true
            type: Kirigami.MessageType.Error
            visible: true
            text: "Leider ging etwas schief."
            actions: [
                Kirigami.Action {
                    id: retryAction
                    text: "Erneut versuchen"
                    onTriggered: message.text = "Neuer Versuch."
                }
            ]
        }

        Kirigami.FormLayout {
            id: form
            Layout.fillWidth: true
            Layout.margins: Kirigami.Units.largeSpacing

            Controls.TextField {
                id: nameField
                Kirigami.FormData.label: "Name:"
                text: "Konto"
            }
            Controls.Switch {
                Kirigami.FormData.label: "Geteilt:"
            }
        }

        Controls.Button {
            text: "Löschen"
            onClicked: promptDialog.open()
        }
    }

    Kirigami.PromptDialog {
        id: promptDialog
        title: nameField.text + " löschen?"
        subtitle: "Soll " + nameField.text + " wirklich gelöscht werden?"
        standardButtons: Kirigami.Dialog.NoButton
        customFooterActions: [
            Kirigami.Action {
                text: "Löschen"
                onTriggered: {
                    formPage.deletions += 1;
                    promptDialog.close();
                    showPassiveNotification("Der Account " + nameField.text + " wurde gelöscht!");
                }
            },
            Kirigami.Action {
                text: "Behalten"
                onTriggered: promptDialog.close()
            }
        ]
    }
}
