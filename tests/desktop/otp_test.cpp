// The code generator and the clipboard singletons: RFC 6238 codes at a set clock, the strict
// Base32 reading of secrets, the step counter, their meta-objects and a copy read back from the
// application's clipboard.

#include "models/otp.hpp"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QtTest>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "models/clipboard.hpp"
#include "qt_test_main.hpp"
#include "support/log_capture.hpp"

namespace {

using orvik::desktop::Clipboard;
using orvik::desktop::Otp;
using orvik::desktop::totp::TimePoint;

// "12345678901234567890", the SHA-1 key of RFC 6238's test vectors, in Base32.
constexpr const char* kRfcKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Builds an instant a whole number of seconds after the Unix epoch; negative values give instants
// before it, as the pre-epoch tests need.
TimePoint at_seconds(std::int64_t seconds) {
    return TimePoint(std::chrono::seconds(seconds));
}

Otp::Clock fixed_clock(TimePoint now) {
    // Every call of the returned clock gives the same instant, so a code never depends on when the
    // test runs; the lambda keeps its own copy of now.
    return [now] { return now; };
}

QString invoke_generate(Otp& otp, const QString& secret) {
    QString code;
    // Calls generate by name through the meta-object, so the test also proves it is invokable with
    // this signature; a failed invocation returns a text no six-digit code can equal, so the
    // comparison fails instead of passing on an empty code.
    const bool invoked =
        QMetaObject::invokeMethod(&otp, "generate", Qt::DirectConnection,
                                  Q_RETURN_ARG(QString, code), Q_ARG(QString, secret));
    return invoked ? code : QStringLiteral("<not invoked>");
}

QString invoke_generate_at(Otp& otp, const QString& secret, qint64 milliseconds) {
    QString code;
    // As invoke_generate, for generateAt, whose time argument is milliseconds since the epoch.
    const bool invoked = QMetaObject::invokeMethod(
        &otp, "generateAt", Qt::DirectConnection, Q_RETURN_ARG(QString, code),
        Q_ARG(QString, secret), Q_ARG(qint64, milliseconds));
    return invoked ? code : QStringLiteral("<not invoked>");
}

QStringList own_member_signatures(const QMetaObject& meta) {
    QStringList members;
    // Starting at methodOffset skips what QObject declares, so the list holds only the class's own
    // methods, each as return type and signature, for example "QString generate(QString)".
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        members.push_back(QString::fromLatin1(method.typeName()) + QLatin1Char(' ') +
                          QString::fromLatin1(method.methodSignature()));
    }
    return members;
}

}  // namespace

Q_DECLARE_METATYPE(std::string)

class OtpTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<orvik::testing::LogCapture> sink_;

    std::vector<std::string> lines() const { return sink_->lines(); }

private slots:
    // QtTest runs init before each test function and each data row, so every case gets a fresh
    // capture and lines() starts empty.
    void init() { sink_ = std::make_unique<orvik::testing::LogCapture>("trace"); }

    void rfc6238Sha1Vectors_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("code");
        // The last six digits of the eight-digit SHA-1 values of RFC 6238, appendix B.
        QTest::newRow("59") << qint64{59} << "287082";
        QTest::newRow("1111111109") << qint64{1111111109} << "081804";
        QTest::newRow("1111111111") << qint64{1111111111} << "050471";
        QTest::newRow("1234567890") << qint64{1234567890} << "005924";
        QTest::newRow("2000000000") << qint64{2000000000} << "279037";
        QTest::newRow("20000000000") << qint64{20000000000} << "353130";
    }
    void rfc6238Sha1Vectors() {
        QFETCH(qint64, seconds);
        QFETCH(QString, code);
        Otp otp(fixed_clock(at_seconds(seconds)));
        QCOMPARE(invoke_generate(otp, QString::fromLatin1(kRfcKey)), code);
        // The same code for the time given, whatever the clock says.
        Otp elsewhere(fixed_clock(at_seconds(seconds + 1'000)));
        QCOMPARE(invoke_generate_at(elsewhere, QString::fromLatin1(kRfcKey), seconds * 1000), code);
        // A valid secret logs nothing.
        QVERIFY(lines().empty());
    }

    void codeChangesOnlyAtStepBoundaries() {
        const QString key = QString::fromLatin1(kRfcKey);
        // With 30-second steps, 30 s and 59.999 s both fall in step 1, so their codes match; 59 s
        // is in step 1 and 60 s in step 2, so those differ.
        QCOMPARE(Otp(fixed_clock(at_seconds(30))).generate(key),
                 Otp(fixed_clock(at_seconds(59) + std::chrono::milliseconds(999))).generate(key));
        QVERIFY(Otp(fixed_clock(at_seconds(59))).generate(key) !=
                Otp(fixed_clock(at_seconds(60))).generate(key));
    }

    void base32Decoding_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("bytes");
        // RFC 4648's examples without their padding, and short last groups.
        QTest::newRow("empty") << "" << true << QByteArray();
        // Each character carries five bits: "M" gives 5 bits, too few for a byte; "MY" gives 10,
        // one byte with two bits left over.
        QTest::newRow("one character fills no byte") << "M" << true << QByteArray();
        QTest::newRow("f") << "MY" << true << QByteArray("f");
        QTest::newRow("fo") << "MZXQ" << true << QByteArray("fo");
        QTest::newRow("foo") << "MZXW6" << true << QByteArray("foo");
        QTest::newRow("foob") << "MZXW6YQ" << true << QByteArray("foob");
        QTest::newRow("fooba") << "MZXW6YTB" << true << QByteArray("fooba");
        QTest::newRow("foobar") << "MZXW6YTBOI" << true << QByteArray("foobar");
        QTest::newRow("leftover bits are dropped") << "MZ" << true << QByteArray("f");
        // 32 characters of five bits make 160 bits, exactly the 20 bytes of the expected value.
        QTest::newRow("whole alphabet")
            << "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" << true
            << QByteArray::fromHex("00443214c74254b635cf84653a56d7c675be77df");
        // Only upper-case letters and the digits 2 to 7 are accepted, with no padding or blanks,
        // so each row from here on must fail.
        QTest::newRow("lower case") << "mzxw6" << false << QByteArray();
        QTest::newRow("padding") << "MY======" << false << QByteArray();
        QTest::newRow("one padding character") << "MZXW6YQ=" << false << QByteArray();
        QTest::newRow("blank") << "MZXW 6YTB" << false << QByteArray();
        QTest::newRow("digit 1") << "MZXW1" << false << QByteArray();
        QTest::newRow("digit 0") << "MZXW0" << false << QByteArray();
        QTest::newRow("digit 8") << "MZXW8" << false << QByteArray();
        QTest::newRow("hyphen") << "MZ-XW" << false << QByteArray();
        QTest::newRow("outside ASCII")
            << QString::fromUtf8("MZXW\xc3\x84") << false << QByteArray();
    }
    void base32Decoding() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QByteArray, bytes);
        const auto decoded = orvik::desktop::totp::decode_base32(text.toStdString());
        QCOMPARE(decoded.has_value(), valid);
        if (valid) {
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(decoded->data()),
                                static_cast<qsizetype>(decoded->size())),
                     bytes);
        } else {
            // Every rejected input gives the same error text, whatever character was wrong.
            QCOMPARE(decoded.error().text(), std::string("Invalid base32 secret"));
        }
    }

    void invalidSecretGivesFehlerAndOneErrorLine_data() {
        QTest::addColumn<QString>("secret");
        QTest::newRow("blank") << "GEZDGNBV GY3TQOJQ";
        QTest::newRow("digit 1") << "GEZDGNBV1";
        QTest::newRow("lower case") << "gezdgnbvgy3tqojq";
        QTest::newRow("padding at the end") << "GEZDGNBVGY3TQOJQGE======";
    }
    void invalidSecretGivesFehlerAndOneErrorLine() {
        QFETCH(QString, secret);
        Otp otp(fixed_clock(at_seconds(59)));
        // Failure shows in the returned code itself, as the word Fehler, and the reason goes to
        // the log as exactly one ERROR line.
        QCOMPARE(invoke_generate(otp, secret), QStringLiteral("Fehler"));
        QCOMPARE(lines(), std::vector<std::string>{
                              "ERROR orvik_desktop::models::otp] Error generating totp: "
                              "Invalid base32 secret"});
    }

    void timeBeforeTheEpochGivesFehler() {
        // One second before the epoch; both the clock-driven and the explicit-time path must
        // refuse it, each logging its own line, hence two equal lines.
        Otp otp(fixed_clock(at_seconds(-1)));
        QCOMPARE(otp.generate(QString::fromLatin1(kRfcKey)), QStringLiteral("Fehler"));
        QCOMPARE(Otp(fixed_clock(at_seconds(59))).generateAt(QString::fromLatin1(kRfcKey), -1),
                 QStringLiteral("Fehler"));
        const std::string line =
            "ERROR orvik_desktop::models::otp] Error generating totp: "
            "System time is before the Unix epoch";
        QCOMPARE(lines(), (std::vector<std::string>{line, line}));
    }

    // now() is one reading of the clock, to the millisecond, which generateAt turns into the
    // code of that moment without reading the clock again: a code card's code and strip come
    // from the same moment.
    void nowIsOneReadingOfTheClock() {
        int reads = 0;
        // The clock counts its reads, so the test can tell whether generateAt reads it again.
        Otp otp([&reads] {
            ++reads;
            // 1111111109.999 s lies in the same 30-second step as 1111111109 s, so the code of
            // that vector, 081804, is expected.
            return TimePoint(std::chrono::milliseconds(1'111'111'109'999));
        });
        qint64 now = 0;
        QVERIFY(QMetaObject::invokeMethod(&otp, "now", Qt::DirectConnection,
                                          Q_RETURN_ARG(qint64, now)));
        QCOMPARE(now, qint64{1'111'111'109'999});
        QCOMPARE(reads, 1);
        QCOMPARE(invoke_generate_at(otp, QString::fromLatin1(kRfcKey), now),
                 QStringLiteral("081804"));
        // Still one read: generateAt used the time it was passed.
        QCOMPARE(reads, 1);
        QVERIFY(lines().empty());
    }

    void emptySecretIsAnEmptyKey_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("code");
        // HMAC-SHA1 with an empty key over the step counter.
        QTest::newRow("59") << qint64{59} << "812658";
        QTest::newRow("1111111109") << qint64{1111111109} << "743009";
    }
    void emptySecretIsAnEmptyKey() {
        QFETCH(qint64, seconds);
        QFETCH(QString, code);
        QCOMPARE(Otp(fixed_clock(at_seconds(seconds))).generate(QString()), code);
        // Unlike a malformed secret, an empty one logs no error.
        QVERIFY(lines().empty());
    }

    // A six-byte secret still yields a code, not Fehler: no minimum key length is enforced.
    void shortSecretIsUsedAsItIs() {
        // "foobar": six bytes, far below the 128 bits RFC 4226 asks for.
        QCOMPARE(Otp(fixed_clock(at_seconds(1234567890))).generate(QStringLiteral("MZXW6YTBOI")),
                 QStringLiteral("734964"));
    }

    void generateReadsTheSystemClockByDefault() {
        // A default-constructed Otp reads the system clock.
        Otp otp;
        const QString key = QString::fromLatin1(kRfcKey);
        // Readings taken before and after bracket the clock read inside generate.
        const auto before = orvik::desktop::totp::now();
        const QString code = invoke_generate(otp, key);
        const auto after = orvik::desktop::totp::now();
        // Always six characters, so a code with leading zeros, such as 005924, keeps them.
        QCOMPARE(code.size(), 6);
        // The call may straddle a step boundary; then either step's code is right.
        QVERIFY(code == Otp(fixed_clock(before)).generate(key) ||
                code == Otp(fixed_clock(after)).generate(key));
    }

    void timeStepIsTheSecondIntoTheStepAndIsLogged_data() {
        QTest::addColumn<qint64>("milliseconds");
        QTest::addColumn<quint64>("step");
        QTest::newRow("epoch") << qint64{0} << quint64{0};
        QTest::newRow("59 s") << qint64{59'000} << quint64{29};
        // The value is the second within the 30-second step, by floor division: 59 s gives 29,
        // 59.999 s still 29, 60 s wraps to 0, and 1111111111 s gives 1 since 1111111110 is a
        // multiple of 30.
        QTest::newRow("59.999 s") << qint64{59'999} << quint64{29};
        QTest::newRow("60 s") << qint64{60'000} << quint64{0};
        QTest::newRow("1111111111 s") << qint64{1'111'111'111'000} << quint64{1};
        // Before the epoch the count is floored too: -1 s gives 29, and -0.5 s rounds down to -1
        // s, so also 29, not 0.
        QTest::newRow("1 s before the epoch") << qint64{-1'000} << quint64{29};
        QTest::newRow("0.5 s before the epoch") << qint64{-500} << quint64{29};
    }
    void timeStepIsTheSecondIntoTheStepAndIsLogged() {
        QFETCH(qint64, milliseconds);
        QFETCH(quint64, step);
        Otp otp(fixed_clock(TimePoint(std::chrono::milliseconds(milliseconds))));
        // 99 is no expected step, so a return value left unwritten cannot match.
        quint64 result = 99;
        QVERIFY(QMetaObject::invokeMethod(&otp, "timeStep", Qt::DirectConnection,
                                          Q_RETURN_ARG(quint64, result)));
        QCOMPARE(result, step);
        // Each call logs the step at INFO in exactly this format, including the padding after the
        // level.
        QCOMPARE(lines(), std::vector<std::string>{"INFO  orvik_desktop::models::otp] Time step: " +
                                                   std::to_string(step)});
    }

    void otpMetaObject() {
        const QMetaObject& meta = Otp::staticMetaObject;
        QCOMPARE(QString::fromLatin1(meta.className()), QStringLiteral("orvik::desktop::Otp"));
        QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
        // qint64 and quint64 appear under their meta-type names qlonglong and qulonglong; the
        // order is the declaration order, which the index offsets below rely on.
        QCOMPARE(own_member_signatures(meta),
                 (QStringList{"QString generate(QString)", "qlonglong now()",
                              "QString generateAt(QString,qlonglong)", "qulonglong timeStep()"}));
        QCOMPARE(meta.method(meta.methodOffset()).parameterNames(),
                 QList<QByteArray>{"secret_key"});
        // Offset plus 2 is generateAt, the third own method.
        QCOMPARE(meta.method(meta.methodOffset() + 2).parameterNames(),
                 (QList<QByteArray>{"secret_key", "time"}));
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            // Plain invokable methods, neither signals nor slots, and all public.
            QCOMPARE(meta.method(i).methodType(), QMetaMethod::Method);
            QCOMPARE(meta.method(i).access(), QMetaMethod::Public);
        }
        // No own properties: the count equals the offset of the inherited ones.
        QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    }

    void clipboardMetaObject() {
        const QMetaObject& meta = Clipboard::staticMetaObject;
        QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
        QCOMPARE(own_member_signatures(meta), QStringList{"void copy(QString)"});
        QCOMPARE(meta.method(meta.methodOffset()).methodType(), QMetaMethod::Method);
        QCOMPARE(meta.method(meta.methodOffset()).parameterNames(), QList<QByteArray>{"text"});
        QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    }

    void copyPutsTheTextOnTheClipboard_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("code") << "081804";
        QTest::newRow("outside ASCII") << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac");
        QTest::newRow("empty") << "";
    }
    void copyPutsTheTextOnTheClipboard() {
        QFETCH(QString, text);
        QClipboard* clipboard = QGuiApplication::clipboard();
        QVERIFY(clipboard != nullptr);
        // Other text is set first so the check cannot pass on what the clipboard held already,
        // above all for the empty row.
        clipboard->setText(QStringLiteral("before"), QClipboard::Clipboard);

        Clipboard singleton;
        QVERIFY(QMetaObject::invokeMethod(&singleton, "copy", Qt::DirectConnection,
                                          Q_ARG(QString, text)));
        QCOMPARE(clipboard->text(QClipboard::Clipboard), text);
        QVERIFY(lines().empty());
    }
};

int main(int argc, char** argv) {
    // A QApplication rather than a core application, since the clipboard test needs
    // QGuiApplication::clipboard.
    return orvik::testing::run_qt_test<OtpTest, QApplication>(argc, argv);
}
#include "otp_test.moc"
