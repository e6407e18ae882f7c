import QtQuick
import QtQuick.Controls as QQC2
import org.kde.kirigami as Kirigami

// Kirigami.Heading: a label whose size follows its level (1 is the largest).
QQC2.Label {
    id: root

    enum Type {
        Normal,
        Primary,
        Secondary
    }

    property int level: 1
    property int type: Heading.Type.Normal

    readonly property real __baseSize: Kirigami.Theme.defaultFont.pointSize > 0
        ? Kirigami.Theme.defaultFont.pointSize : 10

    font.pointSize: {
        switch (level) {
        case 1: return __baseSize * 1.35;
        case 2: return __baseSize * 1.20;
        case 3: return __baseSize * 1.15;
        case 4: return __baseSize * 1.10;
        default: return __baseSize;
        }
    }
    font.weight: type === Heading.Type.Primary ? Font.DemiBold : Font.Normal
    opacity: type === Heading.Type.Secondary ? 0.7 : 1
    wrapMode: Text.WordWrap
    color: Kirigami.Theme.textColor
}
