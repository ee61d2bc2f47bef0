#pragma once
// A stand-in for the esptool flashing tool and what it works on: a shell
// script answering the commands the USB flash service runs (recording each
// call in calls.log beside itself), the release archive it comes in, and a
// merged recovery image. Knobs, read from the environment when a command runs:
//   FAKE_ESPTOOL_ERASE_EXIT, FAKE_ESPTOOL_WRITE_EXIT  exit codes of erase and write
//   FAKE_ESPTOOL_CHIP_ONLY=1   chip_id names the chip but no MAC address
//   FAKE_ESPTOOL_HOLD=<file>   write waits after 37 % while the file exists
//   FAKE_ESPTOOL_LINES=<n>     write prints n more lines before finishing
//   FAKE_ESPTOOL_HOLD_END=<file>  write waits after those lines while the file
//                              exists, 60 s at most (so a caller that blocks on
//                              the tool still gets to its end)

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <zip.h>

namespace tavelo::testing {

inline const QByteArray kFakeEsptoolScript = R"SH(#!/bin/sh
echo "$@" >> "$(dirname "$0")/calls.log"
case "$*" in
  version) echo "esptool.py v4.8.1"; echo "second line";;
  *chip_id*)
    echo "Chip is ESP32-S3 (QFN56) (revision v0.2)"
    [ -n "$FAKE_ESPTOOL_CHIP_ONLY" ] || echo "MAC: f4:12:fa:0a:bc:de";;
  *erase_flash*) echo "erase trouble" >&2; exit ${FAKE_ESPTOOL_ERASE_EXIT:-0};;
  *write_flash*)
    echo "Connecting...."
    printf 'Writing at 0x00010000... (37 %%)\n'
    while [ -n "$FAKE_ESPTOOL_HOLD" ] && [ -e "$FAKE_ESPTOOL_HOLD" ]; do sleep 0.02; done
    i=0; while [ "$i" -lt "${FAKE_ESPTOOL_LINES:-0}" ]; do echo "Wrote block $i"; i=$((i+1)); done
    i=0; while [ -n "$FAKE_ESPTOOL_HOLD_END" ] && [ -e "$FAKE_ESPTOOL_HOLD_END" ] && [ "$i" -lt 3000 ]; do sleep 0.02; i=$((i+1)); done
    echo "careful" >&2
    printf 'Writing at 0x00020000'; sleep 0.1; printf '... (100 %%)\n'
    exit ${FAKE_ESPTOOL_WRITE_EXIT:-0};;
esac
)SH";

inline const char* kEsptoolArchivePath = "/espressif/esptool/releases/download/v4.8.1/esptool-v4.8.1-win64.zip";

// Full flash content from address 0 with the bootloader, partition table and
// application marks in place.
inline QByteArray mergedRecoveryImage(int size = 0x10401)
{
    QByteArray bytes(size, '\xFF');
    bytes[0x0] = '\xE9';
    bytes[0x8000] = '\xAA';
    bytes[0x8001] = '\x50';
    bytes[0x10000] = '\xE9';
    return bytes;
}

// A zip archive holding a readme and one file.
inline QByteArray zipWith(const char* name, const QByteArray& content)
{
    QTemporaryDir dir;
    const QByteArray path = dir.filePath("a.zip").toUtf8();
    int err = 0;
    zip_t* zip = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    zip_source_t* src = zip_source_buffer(zip, content.constData(), content.size(), 0);
    zip_file_add(zip, "README.txt", zip_source_buffer(zip, "hi", 2, 0), 0);
    zip_file_add(zip, name, src, 0);
    zip_close(zip);
    QFile f(QString::fromUtf8(path));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// The tool's release archive with the fake script as its esptool.exe.
inline QByteArray fakeEsptoolArchive() { return zipWith("esptool-v4.8.1-win64/esptool.exe", kFakeEsptoolScript); }

// The calls the fake tool has recorded, one line each.
inline QStringList fakeEsptoolCalls(const QString& toolFolder)
{
    QFile f(toolFolder + QStringLiteral("/calls.log"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace tavelo::testing
