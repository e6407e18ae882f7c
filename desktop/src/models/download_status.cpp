#include "models/download_status.hpp"

#include <cmath>

namespace orvik::desktop {

DownloadStatus::DownloadStatus(QObject* parent) : QObject(parent) {}

void DownloadStatus::setName(const QString& name) {
    name_ = name;
    emit nameChanged();
}

void DownloadStatus::setPercent(double percent) {
    percent_ = percent;
    emit percentChanged();
}

void DownloadStatus::setTotal(double total) {
    total_ = total;
    emit totalChanged();
}

void DownloadStatus::setCurrent(double current) {
    current_ = current;
    emit currentChanged();
}

void DownloadStatus::showProgress(double percent, double total, double current) {
    percent_ = percent;
    total_ = total;
    current_ = current;
    emit totalChanged();
    emit currentChanged();
    emit percentChanged();
}

void DownloadStatus::showFile(const QString& name, double percent, double total, double current) {
    name_ = name;
    showProgress(percent, total, current);
    emit nameChanged();
}

void DownloadStatus::reset() {
    name_.clear();
    percent_ = 0;
    total_ = 0;
    current_ = 0;
    emit nameChanged();
    emit percentChanged();
    emit totalChanged();
    emit currentChanged();
}

void reset_download_status(DownloadStatus& slot) {
    slot.reset();
}

double download_percent(double received, double total) {
    const double percent = received / total * 100.0;
    return std::isfinite(percent) ? percent : 0.0;
}

}  // namespace orvik::desktop
