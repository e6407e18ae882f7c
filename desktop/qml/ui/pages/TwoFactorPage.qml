pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls as Controls
import QtQuick.Layouts
import org.kde.kirigami as Kirigami
import cloud.kelvane.orvik 1.0

// The two-factor area: the user's own codes, which can be shared, renamed and deleted, and
// the codes other members share with the user, grouped by member.
Kirigami.ScrollablePage {
    id: twoFactorPage

    required property Login login

    // The window of the confirmations.
    readonly property Kirigami.ApplicationWindow mainWindow: Controls.ApplicationWindow.window as Kirigami.ApplicationWindow
    // Whether the page can be seen: visible, in view of its page row (the current page, or one
    // shown beside it in a wide window) and in a window that is shown. The cards' clocks run
    // only then.
    readonly property bool shown: visible && (Kirigami.ColumnView.view === null || Kirigami.ColumnView.inViewport)
                                  && Window.visibility !== Window.Hidden && Window.visibility !== Window.Minimized

    objectName: "TwoFactorPage"
    title: "Zwei-Faktor Codes"
    // The column after the main page, filling the rest of a wide window, as the other pages of the
    // main page's pool do.
    Kirigami.ColumnView.fillWidth: true

    Component.onCompleted: oneTimePasswords.loadOneTimePasswords()

    // The codes belong to the account that was logged in: a logout forgets them, secrets
    // included, at once (and before a card could ask for an icon without a host).
    Connections {
        target: twoFactorPage.login

        function onLoggedInChanged() {
            if (!twoFactorPage.login.loggedIn)
                oneTimePasswords.clear();
        }
    }

    ColumnLayout {
        spacing: Kirigami.Units.largeSpacing

        Kirigami.Heading {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: "Meine Zwei-Faktor Codes"
        }

        Controls.BusyIndicator {
            objectName: "loadingIndicator"
            Layout.alignment: Qt.AlignHCenter | Qt.AlignTop
            // A hidden indicator that still runs keeps the window redrawing.
            running: oneTimePasswords.loading
            visible: running
        }

        Kirigami.InlineMessage {
            objectName: "loadingFailedMessage"
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            type: Kirigami.MessageType.Error
            text: "Leider konnten deine Zwei-Faktor Codes nicht geladen werden."
            visible: oneTimePasswords.loadingFailed && !oneTimePasswords.loading
            actions: [
                Kirigami.Action {
                    objectName: "retryAction"
                    text: "Erneut versuchen"
                    onTriggered: oneTimePasswords.loadOneTimePasswords()
                }
            ]
        }

        Flow {
            objectName: "ownCodes"
            Layout.fillWidth: true
            spacing: Kirigami.Units.largeSpacing

            Repeater {
                model: oneTimePasswords.myOneTimePasswords
                delegate: TotpCard {
                    host: twoFactorPage.login.host
                    pageShown: twoFactorPage.shown

                    onEdit: (otpId, accountName, accountIssuer) => {
                        editDialog.accountName = accountName;
                        editDialog.accountIssuer = accountIssuer;
                        editDialog.otpId = otpId;
                        editDialog.open();
                    }
                    onRemove: (otpId, accountIssuer) => {
                        deleteDialog.accountIssuer = accountIssuer;
                        deleteDialog.otpId = otpId;
                        deleteDialog.open();
                    }
                    onShare: (otpId, accountIssuer, sharedWithEmails) => {
                        shareDialog.sharedWithEmails = sharedWithEmails;
                        shareDialog.otpId = otpId;
                        shareDialog.accountIssuer = accountIssuer;
                        shareDialog.open();
                    }
                }
            }
        }

        Repeater {
            model: oneTimePasswords.sharedOneTimePasswords
            delegate: ColumnLayout {
                id: sharedGroup

                required property var modelData

                objectName: "sharedGroup"
                Layout.fillWidth: true

                Kirigami.Heading {
                    level: 1
                    text: "Geteilt von " + sharedGroup.modelData.name
                }

                Flow {
                    Layout.fillWidth: true
                    spacing: Kirigami.Units.largeSpacing

                    Repeater {
                        model: sharedGroup.modelData.otpCodes
                        // Codes of other members carry no id and no e-mail list; their cards
                        // never offer the actions that would need them.
                        delegate: TotpCard {
                            required property var modelData

                            accountIssuer: modelData.accountIssuer
                            accountName: modelData.accountName
                            iconSource: modelData.iconSource
                            secretKey: modelData.secretKey
                            canEdit: false
                            host: twoFactorPage.login.host
                            pageShown: twoFactorPage.shown
                            otpId: undefined
                            sharedWithEmails: undefined
                        }
                    }
                }
            }
        }
    }

    OneTimePasswords {
        id: oneTimePasswords
    }

    Kirigami.Dialog {
        id: shareDialog

        property string accountIssuer: ""
        property var otpId: 0
        property var sharedWithEmails: []

        // Adds the address unless it is already there (as a new list, so bindings see it).
        function addEmail(email) {
            const emails = Array.from(sharedWithEmails);
            if (emails.indexOf(email) < 0)
                emails.push(email);
            sharedWithEmails = emails;
        }

        // Removes every entry equal to the address.
        function removeEmail(email) {
            sharedWithEmails = Array.from(sharedWithEmails).filter(entry => entry !== email);
        }

        objectName: "shareDialog"
        title: "Teilen mit…"
        standardButtons: Kirigami.Dialog.NoButton
        preferredWidth: Kirigami.Units.gridUnit * 20

        Controls.ScrollView {
            // The default style has no background here.
            Component.onCompleted: {
                if (background)
                    background.visible = true;
            }

            ListView {
                objectName: "ownerList"
                clip: true
                implicitWidth: shareDialog.availableWidth
                implicitHeight: Math.min(contentHeight, 400)
                model: Owners.owners
                delegate: Controls.SwitchDelegate {
                    required property string name
                    required property string email

                    width: ListView.view.width
                    text: name
                    checked: shareDialog.sharedWithEmails.indexOf(email) >= 0
                    onToggled: {
                        if (checked)
                            shareDialog.addEmail(email);
                        else
                            shareDialog.removeEmail(email);
                    }
                }
            }
        }

        customFooterActions: [
            Kirigami.Action {
                objectName: "shareAction"
                text: "Teilen"
                onTriggered: {
                    oneTimePasswords.shareOtp(shareDialog.otpId, shareDialog.sharedWithEmails);
                    shareDialog.close();
                    twoFactorPage.mainWindow.showPassiveNotification("Der Account " + shareDialog.accountIssuer
                                                                     + " wurde geteilt!");
                }
            },
            Kirigami.Action {
                objectName: "discardShareAction"
                text: "Verwerfen"
                onTriggered: shareDialog.close()
            }
        ]
    }

    Kirigami.Dialog {
        id: editDialog

        property string accountIssuer: ""
        property string accountName: ""
        property var otpId: 0

        objectName: "editDialog"
        title: "Namen bearbeiten"
        standardButtons: Kirigami.Dialog.NoButton
        // Room for a whole e-mail address as the name.
        preferredWidth: Kirigami.Units.gridUnit * 20

        Kirigami.FormLayout {
            Layout.margins: Kirigami.Units.largeSpacing

            Controls.TextField {
                objectName: "nameField"
                Layout.fillWidth: true
                Kirigami.FormData.label: "Name:"
                text: editDialog.accountName
                onTextChanged: editDialog.accountName = text
            }
        }

        customFooterActions: [
            Kirigami.Action {
                objectName: "saveAction"
                text: "Speichern"
                onTriggered: {
                    oneTimePasswords.editOtp(editDialog.otpId, editDialog.accountName);
                    editDialog.close();
                    twoFactorPage.mainWindow.showPassiveNotification("Der Account " + editDialog.accountIssuer
                                                                     + " wurde umbenannt!");
                }
            },
            Kirigami.Action {
                objectName: "discardEditAction"
                text: "Verwerfen"
                onTriggered: editDialog.close()
            }
        ]
    }

    Kirigami.PromptDialog {
        id: deleteDialog

        property string accountIssuer: ""
        property var otpId: 0

        objectName: "deleteDialog"
        title: deleteDialog.accountIssuer + " löschen?"
        subtitle: "Soll der Zwei-Faktor Account " + deleteDialog.accountIssuer + " wirklich gelöscht werden?"
        standardButtons: Kirigami.Dialog.NoButton

        customFooterActions: [
            Kirigami.Action {
                objectName: "deleteAction"
                text: "Löschen"
                onTriggered: {
                    oneTimePasswords.deleteOtp(deleteDialog.otpId);
                    deleteDialog.close();
                    twoFactorPage.mainWindow.showPassiveNotification("Der Account " + deleteDialog.accountIssuer
                                                                     + " wurde gelöscht!");
                }
            },
            Kirigami.Action {
                objectName: "keepAction"
                text: "Behalten"
                onTriggered: deleteDialog.close()
            }
        ]
    }
}
