import QtQuick
import QtQuick.Controls as QQC2
import QtQuick.Layouts
import QtQuick.Templates as T
import org.kde.kirigami as Kirigami

// Kirigami.Card: an AbstractCard whose default header is a banner (image and title) and whose
// footer shows the visible actions as buttons.
Kirigami.AbstractCard {
    id: root

    property list<T.Action> actions
    readonly property CardBanner banner: CardBanner {}

    property Item __actionBar: RowLayout {
        readonly property int visibleCount: {
            let count = 0;
            for (let i = 0; i < root.actions.length; ++i) {
                if (root.actions[i].visible !== false)
                    ++count;
            }
            return count;
        }
        visible: visibleCount > 0
        spacing: Kirigami.Units.smallSpacing
        Item {
            Layout.fillWidth: true
        }
        Repeater {
            model: root.actions
            delegate: QQC2.ToolButton {
                required property var modelData
                action: modelData
                visible: modelData.visible !== false
                display: QQC2.AbstractButton.TextBesideIcon
            }
        }
    }

    header: banner
    footer: __actionBar
}
