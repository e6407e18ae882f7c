import QtQuick
import QtQuick.Controls as QQC2
import QtQuick.Layouts
import QtQuick.Templates as T
import org.kde.kirigami as Kirigami

// Kirigami.ApplicationWindow: a Controls application window whose content is a PageRow
// (pageStack), with passive notifications along its bottom edge.
//
// Beyond Kirigami, for tests: the signal passiveNotificationShown(message) and the list
// passiveNotificationHistory of every message shown so far; the notification texts on screen
// are labels with the object name "passiveNotification".
QQC2.ApplicationWindow {
    id: root

    readonly property alias pageStack: pageRow
    property T.Drawer globalDrawer: null
    property T.Drawer contextDrawer: null
    readonly property bool wideScreen: width >= Kirigami.Units.gridUnit * 60
    property bool controlsVisible: true
    property var passiveNotificationHistory: []

    signal passiveNotificationShown(string message)

    function applicationWindow() {
        return root;
    }

    // timeout: milliseconds, "short" or "long" (default 7 seconds); callBack runs when the
    // notification's action button (actionText) is pressed.
    function showPassiveNotification(message, timeout, actionText, callBack) {
        let interval = 7000;
        if (timeout === "short")
            interval = 4000;
        else if (timeout === "long")
            interval = 12000;
        else if (typeof timeout === "number" && timeout > 0)
            interval = timeout;
        const id = __nextNotificationId++;
        if (typeof callBack === "function")
            __callbacks[id] = callBack;
        notifications.append({
            "notificationId": id,
            "message": message === undefined ? "" : message.toString(),
            "actionText": actionText === undefined ? "" : actionText.toString(),
            "interval": interval
        });
        const history = passiveNotificationHistory.slice();
        history.push(message === undefined ? "" : message.toString());
        passiveNotificationHistory = history;
        passiveNotificationShown(message === undefined ? "" : message.toString());
    }

    // Hides the notification at the given position (counted from the oldest), or all of them.
    function hidePassiveNotification(index) {
        if (index === undefined) {
            notifications.clear();
            __callbacks = ({});
            return;
        }
        if (index >= 0 && index < notifications.count) {
            delete __callbacks[notifications.get(index).notificationId];
            notifications.remove(index);
        }
    }

    property int __nextNotificationId: 0
    property var __callbacks: ({})

    function __removeNotification(id) {
        for (let i = 0; i < notifications.count; ++i) {
            if (notifications.get(i).notificationId === id) {
                notifications.remove(i);
                break;
            }
        }
        delete __callbacks[id];
    }

    color: Kirigami.Theme.backgroundColor

    Kirigami.PageRow {
        id: pageRow
        anchors.fill: parent
    }

    ListModel {
        id: notifications
    }

    ColumnLayout {
        id: notificationArea
        z: 100
        anchors {
            horizontalCenter: parent.horizontalCenter
            bottom: parent.bottom
            bottomMargin: Kirigami.Units.largeSpacing * 2
        }
        width: Math.min(parent.width - Kirigami.Units.largeSpacing * 4, Kirigami.Units.gridUnit * 30)
        spacing: Kirigami.Units.smallSpacing

        Repeater {
            model: notifications
            delegate: QQC2.Control {
                id: notification
                required property int notificationId
                required property string message
                required property string actionText
                required property int interval

                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: notificationArea.width
                Kirigami.Theme.colorSet: Kirigami.Theme.Complementary
                padding: Kirigami.Units.largeSpacing

                background: Rectangle {
                    radius: Kirigami.Units.cornerRadius
                    color: notification.Kirigami.Theme.backgroundColor
                    opacity: 0.95
                }
                contentItem: RowLayout {
                    spacing: Kirigami.Units.largeSpacing
                    QQC2.Label {
                        objectName: "passiveNotification"
                        Layout.fillWidth: true
                        Layout.maximumWidth: notificationArea.width - Kirigami.Units.largeSpacing * 2
                        text: notification.message
                        wrapMode: Text.WordWrap
                        color: notification.Kirigami.Theme.textColor
                    }
                    QQC2.Button {
                        visible: notification.actionText !== ""
                        text: notification.actionText
                        onClicked: {
                            const callBack = root.__callbacks[notification.notificationId];
                            root.__removeNotification(notification.notificationId);
                            if (callBack)
                                callBack();
                        }
                    }
                }
                Timer {
                    running: true
                    interval: notification.interval
                    onTriggered: root.__removeNotification(notification.notificationId)
                }
            }
        }
    }
}
