#pragma once

// DownloadStatus: one of the four download slots of an Updates object. While the daemon downloads
// the packages of a system upgrade, each slot shows one file: its name, its size, the bytes
// received so far and the percentage. QML never creates one; each Updates object makes its four
// slots with itself and they live exactly as long as it.

#include <QObject>
#include <QString>

namespace orvik::desktop {

class DownloadStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(double percent READ percent WRITE setPercent NOTIFY percentChanged)
    Q_PROPERTY(double total READ total WRITE setTotal NOTIFY totalChanged)
    Q_PROPERTY(double current READ current WRITE setCurrent NOTIFY currentChanged)

public:
    explicit DownloadStatus(QObject* parent = nullptr);

    [[nodiscard]] QString name() const { return name_; }
    [[nodiscard]] double percent() const { return percent_; }
    [[nodiscard]] double total() const { return total_; }
    [[nodiscard]] double current() const { return current_; }

    // QML writes: each stores the value and emits the change signal, also when nothing changed.
    void setName(const QString& name);
    void setPercent(double percent);
    void setTotal(double total);
    void setCurrent(double current);

    // A slot is free when its file is complete (current == total); an empty slot is free too.
    [[nodiscard]] bool isFree() const { return current_ == total_; }

    // Advances the file this slot shows: stores the three numbers, then emits totalChanged,
    // currentChanged, percentChanged.
    void showProgress(double percent, double total, double current);
    // Gives the slot a new file: stores the numbers and the name, then emits totalChanged,
    // currentChanged, percentChanged, nameChanged.
    void showFile(const QString& name, double percent, double total, double current);
    // Empties the slot and emits all four change signals in property order, always.
    void reset();

signals:
    void nameChanged();
    void percentChanged();
    void totalChanged();
    void currentChanged();

private:
    QString name_;
    double percent_ = 0;
    double total_ = 0;
    double current_ = 0;
};

// Empties `slot` (see DownloadStatus::reset).
void reset_download_status(DownloadStatus& slot);

// The percentage of a download, received ÷ total × 100. A file of unknown or zero size shows
// 0 percent rather than a value that is not a number.
[[nodiscard]] double download_percent(double received, double total);

}  // namespace orvik::desktop
