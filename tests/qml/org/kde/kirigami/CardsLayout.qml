import QtQuick
import QtQuick.Layouts
import org.kde.kirigami as Kirigami

// Kirigami.CardsLayout: a grid of cards with as many columns as fit between the minimum and
// maximum column widths (at most maximumColumns, two by default as in Kirigami; no limit when
// it is 0), centred in its column layout; every card fills the height of its row.
GridLayout {
    id: root

    property int maximumColumns: 2
    property int maximumColumnWidth: Kirigami.Units.gridUnit * 20
    property int minimumColumnWidth: Kirigami.Units.gridUnit * 12

    function __columnsFor(available) {
        let count = Math.max(1, Math.min(Math.floor(available / minimumColumnWidth),
                                         Math.ceil(available / maximumColumnWidth)));
        if (maximumColumns > 0)
            count = Math.min(count, maximumColumns);
        return count;
    }

    // The columns follow the width the parent offers, not the width this layout gets from it:
    // that one changes while the parent lays out, and the columns would change it back.
    readonly property real __availableWidth: parent
        ? parent.width - Layout.leftMargin - Layout.rightMargin
        : width
    readonly property int __parentColumns: __columnsFor(__availableWidth)

    columns: __parentColumns
    rowSpacing: Kirigami.Units.largeSpacing
    columnSpacing: Kirigami.Units.largeSpacing
    Layout.preferredWidth: maximumColumnWidth * __parentColumns + columnSpacing * (__parentColumns - 1)
    Layout.maximumWidth: Layout.preferredWidth
    Layout.alignment: Qt.AlignHCenter

    // A card whose text wraps anew at its new width (the column count changed) changes its
    // height while this layout is being laid out. Qt 6.4's layouts drop that change, and when
    // the layout's own size comes out the same the rows keep their old heights: the text of one
    // card runs over its border into the next. So the cards are laid out once more afterwards.
    property var __watchedCards: []

    function __layOutAgain() {
        const spacing = rowSpacing;
        rowSpacing = spacing + 1;
        rowSpacing = spacing;
    }

    function __cardHeightChanged() {
        Qt.callLater(__layOutAgain);
    }

    onChildrenChanged: {
        for (let i = 0; i < children.length; ++i) {
            const card = children[i];
            card.Layout.fillHeight = true;
            if (__watchedCards.indexOf(card) < 0) {
                card.implicitHeightChanged.connect(__cardHeightChanged);
                __watchedCards.push(card);
            }
        }
    }
}
