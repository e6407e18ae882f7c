pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls as Controls
import QtQuick.Layouts
import org.kde.kirigami as Kirigami
import cloud.kelvane.orvik 1.0

// The updates area: the package updates a system upgrade would install, the upgrade itself and
// its progress (four download slots, then the install counters).
Kirigami.Page {
    id: updatesPage

    objectName: "UpdatesPage"
    title: "Updates"
    // The column after the main page, filling the rest of a wide window. Said outright, since the
    // page stack otherwise gives a page it puts back (one from the main page's pool) its implicit
    // width for a moment, and the inline messages' layout trips over that.
    Kirigami.ColumnView.fillWidth: true

    Updates {
        id: updates

        Component.onCompleted: updates.refreshCache()
        // Emitted at the end of every installation, whether it worked or not.
        onUpdateFinishedChanged: updates.refreshCache()
    }

    ColumnLayout {
        anchors.fill: parent

        Kirigami.Heading {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: "Verfügbare Updates"
        }

        Controls.BusyIndicator {
            objectName: "refreshingIndicator"
            Layout.alignment: Qt.AlignHCenter | Qt.AlignTop
            // A hidden indicator that still runs keeps the window redrawing.
            running: updates.refreshing
            visible: running
        }

        Kirigami.InlineMessage {
            id: updateMessage
            objectName: "updateMessage"
            Layout.fillWidth: true
            visible: updates.updateCount > 0 && !updates.refreshing
            // Replaced for good once the installation has been started from here.
            text: "Du hast aktuell " + updates.updateCount + " verfügbare Updates."
            actions: [
                Kirigami.Action {
                    objectName: "installAction"
                    text: "Jetzt aktualisieren"
                    visible: !updates.updateInProgress
                    onTriggered: {
                        updateMessage.text = "Die Updates werden installiert. Bitte warte ein bisschen, "
                            + "du siehst unten den Fortschritt.";
                        updates.updateSystem();
                    }
                }
            ]
        }

        Kirigami.InlineMessage {
            objectName: "upToDateMessage"
            Layout.fillWidth: true
            type: Kirigami.MessageType.Positive
            visible: updates.updateCount === 0 && !updates.refreshing && !updates.refreshingFailed
            text: "Super, dein Rechner ist aktuell. Es gibt nichts zu tun."
            actions: [
                Kirigami.Action {
                    objectName: "searchAgainAction"
                    text: "Such nochmal"
                    // Starts the whole system upgrade, as "Jetzt aktualisieren" does.
                    onTriggered: updates.updateSystem()
                }
            ]
        }

        Kirigami.InlineMessage {
            objectName: "refreshFailedMessage"
            Layout.fillWidth: true
            type: Kirigami.MessageType.Error
            visible: updates.refreshingFailed && !updates.refreshing
            text: "Leider konnten die neuesten Updates nicht abgerufen werden. "
                + "Du kannst es jederzeit erneut versuchen."
            actions: [
                Kirigami.Action {
                    objectName: "retryAction"
                    text: "Erneut versuchen"
                    onTriggered: updates.refreshCache()
                }
            ]
        }

        GridLayout {
            id: progressGrid

            // The four download slots, in order.
            readonly property var downloadSlots: [updates.downloadStatus1, updates.downloadStatus2,
                updates.downloadStatus3, updates.downloadStatus4]

            objectName: "progressGrid"
            Layout.alignment: Qt.AlignTop
            columns: 3
            rowSpacing: Kirigami.Units.smallSpacing
            columnSpacing: Kirigami.Units.smallSpacing
            visible: updates.updateInProgress || !updates.downloadFinished

            // One row per download slot: its file name, a bar and the percentage.
            Repeater {
                model: progressGrid.downloadSlots
                delegate: Controls.Label {
                    required property var modelData
                    required property int index

                    objectName: "downloadName" + (index + 1)
                    Layout.row: index
                    Layout.column: 0
                    Layout.minimumWidth: 150
                    Layout.maximumWidth: 150
                    visible: updates.updateInProgress && !updates.downloadFinished
                    text: modelData.name
                    elide: Text.ElideRight
                }
            }
            Repeater {
                model: progressGrid.downloadSlots
                delegate: Controls.ProgressBar {
                    required property var modelData
                    required property int index

                    objectName: "downloadBar" + (index + 1)
                    Layout.row: index
                    Layout.column: 1
                    Layout.fillWidth: true
                    visible: updates.updateInProgress && !updates.downloadFinished
                    from: 0
                    to: modelData.total
                    value: modelData.current
                }
            }
            Repeater {
                model: progressGrid.downloadSlots
                delegate: Controls.Label {
                    required property var modelData
                    required property int index

                    objectName: "downloadPercent" + (index + 1)
                    Layout.row: index
                    Layout.column: 2
                    Layout.alignment: Qt.AlignRight
                    visible: updates.updateInProgress && !updates.downloadFinished
                    text: modelData.percent.toFixed(0) + " %"
                }
            }

            // The install row, once the daemon reports install progress.
            Controls.ProgressBar {
                objectName: "installBar"
                Layout.row: 4
                Layout.column: 0
                Layout.columnSpan: 2
                Layout.fillWidth: true
                visible: updates.updateInProgress && updates.downloadFinished
                from: 0
                to: updates.installHowMany
                value: updates.installCurrent
            }
            Controls.Label {
                objectName: "installCount"
                Layout.row: 4
                Layout.column: 2
                visible: updates.updateInProgress && updates.downloadFinished
                text: updates.installCurrent + " von " + updates.installHowMany
            }
        }

        Controls.ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Kirigami.CardsListView {
                objectName: "packageList"
                clip: true
                model: updates.updatablePackages

                delegate: Kirigami.Card {
                    id: packageCard

                    required property string name
                    required property string version
                    required property string description

                    header: GridLayout {
                        columns: 2

                        Kirigami.Heading {
                            level: 2
                            text: packageCard.name
                        }
                        Controls.Label {
                            Layout.alignment: Qt.AlignRight
                            opacity: 0.5
                            wrapMode: Text.WordWrap
                            text: packageCard.version
                        }
                    }

                    contentItem: Controls.Label {
                        wrapMode: Text.WordWrap
                        text: packageCard.description
                    }
                }
            }
        }
    }
}
