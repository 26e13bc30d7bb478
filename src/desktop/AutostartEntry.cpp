/*
 * Builds the entry's text in memory and then puts it on disk; exists(), write() and remove() each
 * work out the location anew from the environment, so no state is kept between calls. An empty
 * path means that no usable folder is known: exists() is then false, remove() does nothing and
 * write() throws.
 */
#include "desktop/AutostartEntry.h"

#include "runtime/ProductInfo.h"

#include "OsFile.h"
#include "ZuException.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A relative path in either variable counts as not set, so the result is absolute or empty and
// never depends on the current directory.
ZuString configHome()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return config;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return ZuFormattedString("%s/.config", home);
    return ZuString();
}

}  // namespace

ZuString AutostartEntry::path()
{
    ZuString home = configHome();
    if (home.length() == 0)
        return home;
    home += "/autostart/corvane.desktop";
    return home;
}

bool AutostartEntry::exists()
{
    ZuString file = path();
    struct stat st;
    return file.length() > 0 && stat(file, &st) == 0 && S_ISREG(st.st_mode);
}

// Two passes: for /opt/a$b the first gives "/opt/a\$b" -autostart, the second "/opt/a\\$b"
// -autostart. A backslash in the path itself ends up as four.
ZuString AutostartEntry::execValue(const char* programFile)
{
    // Quoting of the Exec key: the argument in double quotes, with '"', '`', '$' and '\'
    // escaped by a backslash; '%' starts a field code, so it is doubled.
    ZuString quoted("\"");
    for (const char* p = programFile; *p != 0; ++p) {
        char c = *p;
        // Without the cast, bytes from 0x80 up (UTF-8 letters) would be negative where char is
        // signed and be refused as control bytes.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw ZuException("Invalid characters in program path", -1);
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += "\\";
        if (c == '%')
            quoted += "%";
        char one[2] = {c, 0};
        quoted += one;
    }
    quoted += "\" -autostart";
    // The value is of the string type, where a backslash is written as two.
    ZuString value;
    for (ZuULong i = 0; i < quoted.length(); ++i) {
        char one[2] = {static_cast<char>(quoted[i]), 0};
        value += one[0] == '\\' ? "\\\\" : one;
    }
    return value;
}

ZuString AutostartEntry::content(const char* programFile)
{
    ZuString text("[Desktop Entry]\nType=Application\nName=");
    text += PRODUCT_NAME;
    text += "\nExec=";
    text += execValue(programFile);
    text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

void AutostartEntry::write(const char* programFile)
{
    ZuString file = path();
    if (file.length() == 0)
        throw ZuException("No folder for the autostart entry (HOME is not set)", -1);
    // Built before any folder is made, so a refused program path leaves the disk untouched.
    ZuString text = content(programFile);
    ZuString config = configHome();
    // mkdir makes one level at a time, hence two calls. Their results are not looked at: an
    // existing folder is the normal case, and a folder that is really absent makes the write below
    // fail.
    mkdir(config, 0700);
    config += "/autostart";
    mkdir(config, 0700);
    if (os::replaceFile(file, static_cast<const char*>(text), text.length()) !=
        os::ReplaceFailure::NONE)
        throw ZuException(ZuFormattedString("Cannot write file: %s", static_cast<const char*>(file)),
                          -2);
}

void AutostartEntry::remove()
{
    ZuString file = path();
    if (file.length() > 0)
        unlink(file);
}
