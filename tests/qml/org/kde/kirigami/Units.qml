pragma Singleton
import QtQml

// Kirigami.Units: the sizes and durations Kirigami's default desktop settings give.
QtObject {
    property int gridUnit: 18
    property int smallSpacing: 4
    property int mediumSpacing: 6
    property int largeSpacing: 8
    property int veryLongDuration: 400
    property int longDuration: 200
    property int shortDuration: 100
    property int veryShortDuration: 50
    property int humanMoment: 2000
    property int toolTipDelay: 700
    property real cornerRadius: 5
    property int wheelScrollLines: 3

    readonly property QtObject iconSizes: QtObject {
        readonly property int sizeForLabels: 16
        readonly property int small: 16
        readonly property int smallMedium: 22
        readonly property int medium: 32
        readonly property int large: 48
        readonly property int huge: 64
        readonly property int enormous: 128

        // The nearest standard size not above the given one.
        function roundedIconSize(size) {
            const sizes = [small, smallMedium, medium, large, huge, enormous];
            let result = small;
            for (const s of sizes) {
                if (s <= size)
                    result = s;
            }
            return result;
        }
    }
}
