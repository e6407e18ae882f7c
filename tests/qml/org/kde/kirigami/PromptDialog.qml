import QtQuick
import QtQuick.Controls as QQC2
import QtQuick.Layouts
import org.kde.kirigami as Kirigami

// Kirigami.PromptDialog: a dialog that shows its subtitle as its text, unless other content is
// given, and has a default width.
Kirigami.Dialog {
    id: root

    enum DialogType {
        Success,
        Warning,
        Error,
        Information,
        None
    }

    property string subtitle
    property int dialogType: PromptDialog.DialogType.None
    property string iconName
    property real contentPadding: Kirigami.Units.largeSpacing
    property real contentLeftPadding: contentPadding
    property real contentRightPadding: contentPadding
    property real contentTopPadding: contentPadding
    property real contentBottomPadding: contentPadding

    preferredWidth: Kirigami.Units.gridUnit * 18
    standardButtons: QQC2.Dialog.Ok
    leftPadding: contentLeftPadding
    rightPadding: contentRightPadding
    topPadding: contentTopPadding
    bottomPadding: contentBottomPadding

    QQC2.Label {
        objectName: "promptDialogSubtitle"
        visible: root.dialogChildren.length <= 1 && text !== ""
        text: root.subtitle
        wrapMode: Text.WordWrap
    }
}
