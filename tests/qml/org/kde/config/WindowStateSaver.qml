import QtQml

// Stand-in for KConfig's window state saver: takes the configuration group and saves nothing.
QtObject {
    property string configGroupName
}
