import QtQuick
import QtQuick.Controls as Controls
import QtQuick.Layouts
import org.kde.kirigami as Kirigami

// The first column of the self-check: a pool of pages opened by page-pool actions, and cards.
Kirigami.ScrollablePage {
    id: startPage

    required property string greeting
    property bool loggedIn: false

    objectName: "StartPage"
    title: "Start"
    leftPadding: 0
    rightPadding: 0
    topPadding: 0
    bottomPadding: 0
    implicitWidth: Kirigami.Units.gridUnit * 20

    readonly property alias pool: pool
    readonly property alias formAction: formAction
    readonly property alias plainAction: plainAction
    readonly property alias logoutAction: logoutAction
    readonly property alias cards: cards

    actions: [
        Kirigami.Action {
            id: logoutAction
            text: "Abmelden"
            icon.name: "system-log-out"
            visible: startPage.loggedIn
        }
    ]

    background: Rectangle {
        Kirigami.Theme.colorSet: Kirigami.Theme.View
        Kirigami.Theme.inherit: false
        color: Kirigami.Theme.backgroundColor
    }

    Kirigami.PagePool {
        id: pool
    }

    Kirigami.PagePoolAction {
        id: formAction
        text: "Formular"
        page: "FormPage.qml"
        pagePool: pool
        basePage: startPage
        initialProperties: ({ "greeting": startPage.greeting })
    }

    Kirigami.PagePoolAction {
        id: plainAction
        text: "Einfach"
        page: Qt.resolvedUrl("PlainPage.qml")
        pagePool: pool
        basePage: startPage
    }

    ColumnLayout {
        spacing: 0

        Controls.ItemDelegate {
            Layout.fillWidth: true
            action: formAction
            visible: applicationWindow().pageStack.wideMode
        }

        Kirigami.CardsLayout {
            id: cards
            Layout.fillWidth: true
            Layout.leftMargin: Kirigami.Units.gridUnit
            Layout.rightMargin: Kirigami.Units.gridUnit
            Layout.topMargin: Kirigami.Units.largeSpacing

            Kirigami.AbstractCard {
                objectName: "abstractCard"
                Layout.maximumWidth: Kirigami.Units.gridUnit * 30
                implicitWidth: Kirigami.Units.gridUnit * 30
                activeFocusOnTab: true
                showClickFeedback: true
                highlighted: formAction.checked
                header: Kirigami.Heading {
                    level: 2
                    text: "Formular"
                }
                contentItem: Controls.Label {
                    text: "Öffnet das Formular aus dem Vorrat der Seiten."
                    wrapMode: Text.WordWrap
                }
                onClicked: formAction.trigger()
            }

            Kirigami.Card {
                objectName: "card"
                banner.title: "Einfach"
                actions: [
                    Kirigami.Action {
                        text: "Öffnen"
                        onTriggered: plainAction.trigger()
                    },
                    Kirigami.Action {
                        text: "Versteckt"
                        visible: false
                    }
                ]
                contentItem: Controls.Label {
                    text: "Eine Karte mit Titelbild und Aktionen."
                    wrapMode: Text.WordWrap
                }
            }
        }
    }
}
