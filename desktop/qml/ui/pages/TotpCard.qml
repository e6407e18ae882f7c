import QtQuick
import QtQuick.Controls as Controls
import QtQuick.Layouts
import org.kde.kirigami as Kirigami
import cloud.kelvane.orvik 1.0

// One two-factor code: icon, issuer, the current six-digit code and the account name, with a
// strip along the top that fills up over each 30-second window. A click copies the code; the
// footer (own codes only) asks the page to share, rename or delete the code.
Kirigami.AbstractCard {
    id: card

    required property var accountIssuer
    required property var accountName
    required property var canEdit
    required property var host
    required property var iconSource
    required property var otpId
    required property var secretKey
    required property var sharedWithEmails

    signal edit(var otpId, var accountName, var accountIssuer)
    signal remove(var otpId, var accountIssuer)
    signal share(var otpId, var accountIssuer, var sharedWithEmails)

    // Whether the card's page can be seen (the page says so); with the card's own visibility it
    // decides whether the card's clock runs.
    property bool pageShown: true
    // The card ticks only while it can be seen: a hidden card neither wakes the program nor
    // redraws the window, and catches up at once when it is seen again.
    readonly property bool live: visible && pageShown

    // One look at the clock: renews the code when a new 30-second window has begun since the last
    // look (and the first time, since no window has been seen yet), and puts the bar at the time
    // elapsed in the window. Both come from one reading of the clock, so the code and the bar
    // always belong to the same window, also at a window's very end.
    function tick() {
        const now = Otp.now();
        const window = Math.floor(now / 30000);
        if (window !== windowTimer.lastWindow) {
            windowTimer.lastWindow = window;
            code.text = Otp.generateAt(card.secretKey, now);
        }
        timeout.value = (now - window * 30000) / 1000;
    }

    width: Kirigami.Units.gridUnit * 18
    implicitWidth: Kirigami.Units.gridUnit * 18
    clip: true
    showClickFeedback: true

    onLiveChanged: {
        if (card.live)
            card.tick();
    }
    // The code and the bar as the card appears.
    Component.onCompleted: card.tick()

    onClicked: {
        Clipboard.copy(Otp.generate(card.secretKey));
        const window = card.Controls.ApplicationWindow.window as Kirigami.ApplicationWindow;
        window.showPassiveNotification("Der Code für " + card.accountIssuer + " wurde kopiert!");
    }

    // Seconds elapsed in the current 30-second window; drawn by the strip below.
    Controls.ProgressBar {
        id: timeout
        objectName: "timeout"
        visible: false
        from: 0
        to: 30
    }

    // Every 100 ms while the card can be seen: the code at a window's start, and the bar, which
    // moves about one pixel per step. Steps instead of an animation, since an animation would
    // have the window drawn at the display's full frame rate for a strip that moves ten pixels a
    // second.
    Timer {
        id: windowTimer

        property int lastWindow: -1

        objectName: "windowTimer"
        interval: 100
        repeat: true
        running: card.live
        onTriggered: card.tick()
    }

    // The progress strip along the card's whole top edge, over the paddings.
    Item {
        objectName: "progressStrip"
        anchors {
            top: parent.top
            left: parent.left
            right: parent.right
        }
        height: 5
        z: 1

        Rectangle {
            anchors.fill: parent
            color: Kirigami.Theme.backgroundColor
            opacity: 0.35
        }

        // The elapsed part: top corners rounded, bottom corners square (the rounded bottom of
        // the rectangle inside lies below the clip).
        Item {
            objectName: "progressFill"
            width: parent.width * ((timeout.value - timeout.from) / (timeout.to - timeout.from))
            height: parent.height
            clip: true

            Rectangle {
                width: parent.width
                height: parent.height + radius
                radius: 8
                color: Kirigami.Theme.highlightColor
            }
        }
    }

    contentItem: ColumnLayout {
        spacing: Kirigami.Units.smallSpacing

        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: Kirigami.Units.gridUnit * 3

            Image {
                id: icon
                objectName: "icon"
                anchors.centerIn: parent
                width: Kirigami.Units.gridUnit * 3
                height: Kirigami.Units.gridUnit * 3
                asynchronous: true
                cache: true
                smooth: true
                fillMode: Image.PreserveAspectFit
                // Nothing without a host (logged out): the path alone would be looked up in the
            // program's resource.
            source: card.host ? `${card.host}${card.iconSource}` : ""
                sourceSize.width: icon.width * 2 * Screen.devicePixelRatio
                sourceSize.height: icon.height * 2 * Screen.devicePixelRatio
            }
        }

        Kirigami.Heading {
            objectName: "issuer"
            Layout.fillWidth: true
            level: 2
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.NoWrap
            maximumLineCount: 1
            elide: Text.ElideRight
            text: card.accountIssuer
        }

        Controls.Label {
            id: code
            objectName: "code"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            font.family: "monospace"
            font.pointSize: Kirigami.Units.gridUnit
        }

        Controls.Label {
            objectName: "accountName"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.NoWrap
            maximumLineCount: 1
            elide: Text.ElideRight
            text: card.accountName
        }

        // Keeps the rows together at the top: the card sometimes gives its content the footer's
        // room as well, which the column would otherwise spread its rows over.
        Item {
            Layout.fillHeight: true
        }
    }

    footer: RowLayout {
        objectName: "cardFooter"
        visible: card.canEdit === true
        spacing: Kirigami.Units.smallSpacing

        Controls.ToolButton {
            objectName: "shareButton"
            text: "Teilen"
            icon.name: "document-share"
            onClicked: card.share(card.otpId, card.accountIssuer, card.sharedWithEmails)
        }
        Controls.ToolButton {
            objectName: "editButton"
            text: "Bearbeiten"
            // "edit", or "document-edit" where the icon theme has no "edit" (Breeze has none).
            icon.name: editIcon.status === Kirigami.Icon.Error ? "document-edit" : "edit"
            onClicked: card.edit(card.otpId, card.accountName, card.accountIssuer)

            Kirigami.Icon {
                id: editIcon
                source: "edit"
                visible: false
            }
        }
        Controls.ToolButton {
            objectName: "deleteButton"
            text: "Löschen"
            icon.name: "delete"
            onClicked: card.remove(card.otpId, card.accountIssuer)
        }
    }
}
