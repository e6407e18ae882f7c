pragma ComponentBehavior: Bound

import QtQuick
// The window's own content uses none of these modules. It imports them so that it does not load
// at all, and says why, when one of them is missing (org.kde.config is imported nowhere else).
// qmllint disable unused-imports
import QtQuick.Controls as Controls
import QtQuick.Layouts
import org.kde.config as KConfig
// qmllint enable unused-imports
import org.kde.kirigami as Kirigami
import cloud.kelvane.orvik 1.0

// The window of orvik-desktop: it owns the one Login of the application and shows the main page
// in the first column of its page stack.
Kirigami.ApplicationWindow {
    id: root

    title: "Orvik"
    visible: true

    minimumHeight: Kirigami.Units.gridUnit * 20
    minimumWidth: Kirigami.Units.gridUnit * 20
    height: Kirigami.Units.gridUnit * 40
    width: Kirigami.Units.gridUnit * 65

    // The login state of the whole application; every page gets this object.
    Login {
        id: login
        objectName: "login"

        Component.onCompleted: Owners.load()
    }

    pageStack.initialPage: MainPage {
        login: login
    }
    pageStack.columnView.columnResizeMode: pageStack.wideMode
        ? Kirigami.ColumnView.DynamicColumns
        : Kirigami.ColumnView.SingleColumn
}
