import QtQuick
import org.kde.kirigami as Kirigami

// The settings of a PageRow's toolbar (pageStack.globalToolBar). The stand-in's pages show
// their own header, hidden when the style is ApplicationHeaderStyle.None.
QtObject {
    property int style: Kirigami.ApplicationHeaderStyle.Auto
    property int showNavigationButtons: Kirigami.ApplicationHeaderStyle.ShowBackButton
    property int toolbarActionAlignment: Qt.AlignRight
    property int toolbarActionHeightMode: 0
    property bool separatorVisible: true
    property int colorSet: Kirigami.Theme.Header
    property int minimumHeight: 0
    property int preferredHeight: Kirigami.Units.gridUnit * 2
    property int maximumHeight: preferredHeight
    property real leftReservedSpace: 0
    property real rightReservedSpace: 0
    property real titleLeftPadding: 0
    property bool canContainHandles: false
}
