#include <QtTest>

class Placeholder : public QObject {
    Q_OBJECT
};

QTEST_GUILESS_MAIN(Placeholder)
#include "two_factor_test.moc"
