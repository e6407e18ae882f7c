import QtQuick
import QtQuick.Layouts
import org.kde.kirigami as Kirigami

// Kirigami.CardsLayout: a grid of cards with as many columns as fit between the minimum and
// maximum column widths (at most maximumColumns when that is above 0); every card fills the
// height of its row.
GridLayout {
    id: root

    property int maximumColumns: 0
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

    onChildrenChanged: {
        for (let i = 0; i < children.length; ++i)
            children[i].Layout.fillHeight = true;
    }
}
