import QtQuick
import org.kde.kirigami as Kirigami

// Kirigami.CardsListView: a ListView spaced for AbstractCard delegates, which take its width.
ListView {
    spacing: Kirigami.Units.largeSpacing * 2
    topMargin: headerPositioning !== ListView.InlineHeader ? spacing : 0
    bottomMargin: spacing
    leftMargin: Kirigami.Units.largeSpacing * 2
    rightMargin: Kirigami.Units.largeSpacing * 2
    headerPositioning: ListView.OverlayHeader
}
