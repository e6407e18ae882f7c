import QtQuick
import QtQuick.Controls as Controls
import QtQuick.Layouts
import org.kde.kirigami as Kirigami
import cloud.kelvane.orvik 1.0

// The user's devices as the server knows them, one card each.
Kirigami.ScrollablePage {
    id: orvikPage

    required property Login login

    objectName: "OrvikPage"
    title: "Meine Geräte"
    // The column after the main page, filling the rest of a wide window. Said outright, since the
    // page stack otherwise gives a page it puts back (one from the main page's pool) its implicit
    // width for a moment, and the inline messages' layout trips over that.
    Kirigami.ColumnView.fillWidth: true

    Orvik {
        id: orvik
        objectName: "orvik"
    }

    Component.onCompleted: orvik.loadDevices()

    // The devices belong to the account that was logged in: a logout forgets them at once.
    Connections {
        target: orvikPage.login

        function onLoggedInChanged() {
            if (!orvikPage.login.loggedIn)
                orvik.clear();
        }
    }

    ColumnLayout {
        Kirigami.Heading {
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            text: "Meine Geräte"
        }

        Controls.BusyIndicator {
            objectName: "devicesBusyIndicator"
            Layout.alignment: Qt.AlignTop | Qt.AlignHCenter
            // A hidden indicator that still runs keeps the window redrawing.
            running: orvik.isLoading
            visible: running
        }

        Kirigami.InlineMessage {
            id: loadingFailedMessage
            objectName: "loadingFailedMessage"
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            type: Kirigami.MessageType.Error
            text: "Leider konnten deine Geräte nicht geladen werden."
            visible: orvik.loadingFailed && !orvik.isLoading
            actions: [
                Kirigami.Action {
                    objectName: "retryAction"
                    text: "Erneut versuchen"
                    onTriggered: orvik.loadDevices()
                }
            ]
        }

        Repeater {
            objectName: "devicesRepeater"
            model: orvik.devices

            delegate: Kirigami.AbstractCard {
                id: deviceCard

                required property string deviceType
                required property string model
                required property string manufacturer
                required property double storage
                required property double ram
                required property string cpu
                required property string os

                readonly property bool isComputer: deviceType === "computer"

                objectName: "deviceCard"
                Layout.fillWidth: true
                clip: true

                header: Kirigami.Heading {
                    objectName: "deviceTitle"
                    level: 2
                    text: deviceCard.manufacturer + " " + deviceCard.model
                }

                contentItem: ColumnLayout {
                    Kirigami.Heading {
                        level: 3
                        text: "Betriebssystem"
                    }
                    Controls.Label {
                        objectName: "deviceOs"
                        text: deviceCard.os
                    }
                    Kirigami.Heading {
                        level: 3
                        text: "Prozessor"
                        visible: deviceCard.isComputer
                    }
                    Controls.Label {
                        objectName: "deviceCpu"
                        text: deviceCard.cpu
                        visible: deviceCard.isComputer
                    }
                    Kirigami.Heading {
                        level: 3
                        text: "Arbeitsspeicher"
                        visible: deviceCard.isComputer
                    }
                    Controls.Label {
                        objectName: "deviceRam"
                        text: deviceCard.ram.toFixed(2) + " GB"
                        visible: deviceCard.isComputer
                    }
                    Kirigami.Heading {
                        level: 3
                        text: "Speicherplatz"
                    }
                    Controls.Label {
                        objectName: "deviceStorage"
                        text: deviceCard.storage.toFixed(2) + " GB"
                    }
                }
            }
        }
    }
}
