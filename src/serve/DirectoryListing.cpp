#include "DirectoryListing.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/URIHelpers.h"

#include "ZuDate.h"
#include "ZuDirectoryEntries.h"
#include "ZuFileInfo.h"

#include <charconv>
#include <string_view>

namespace {

const char PAGE_META[] =
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\r\n";

// Sorts the rows below the header by one column: Size by the numbers in data-value, the others
// by their lower-cased text. A column that is already in ascending order is reversed, so a
// second click on a header turns the order round.
const char SORT_SCRIPT[] =
    "<script>\r\n"
    "function sortTable(column) {\r\n"
    "  var table = document.getElementById(\"dirTbl\");\r\n"
    "  var rows = Array.prototype.slice.call(table.rows, 1);\r\n"
    "  if (rows.length == 0) return;\r\n"
    "  var key = function (row) {\r\n"
    "    var cell = row.cells[column];\r\n"
    "    return column == 1 ? Number(cell.getAttribute(\"data-value\"))\r\n"
    "                       : cell.textContent.toLowerCase();\r\n"
    "  };\r\n"
    "  var sorted = rows.slice().sort(function (a, b) {\r\n"
    "    var x = key(a), y = key(b);\r\n"
    "    return x < y ? -1 : (x > y ? 1 : 0);\r\n"
    "  });\r\n"
    "  var unchanged = sorted.every(function (row, i) { return row === rows[i]; });\r\n"
    "  if (unchanged) sorted.reverse();\r\n"
    "  var body = rows[0].parentNode;\r\n"
    "  for (var i = 0; i < sorted.length; i++) body.appendChild(sorted[i]);\r\n"
    "}\r\n"
    "</script>\r\n";

const char STYLE[] =
    "<style>body {font-family:Arial,sans-serif;background-color:#F8F8F8;} table tr.header td "
    "{background-color:#AAAAAA !important; cursor:pointer; font-weight:bold; } table tr.header "
    "td:hover {background-color:#CCCCCC !important; } table tr:hover td "
    "{background-color:#CCCCCC; } table tr:hover td a { } table { width:100%; border-collapse: "
    "collapse; } table td { padding:5px; white-space:nowrap; padding:2px 5px 2px 5px; "
    "border:1px solid #CCCCCC; } table tr td:nth-child(2) { text-align:right; width:10%; } "
    "table tr td:nth-child(3) {  width:10%; } </style>\r\n";

const char TABLE_HEAD[] =
    "<table id=\"dirTbl\"><tr class=\"header\"><td onclick=\"sortTable(0)\">Filename</td>"
    "<td onclick=\"sortTable(1)\">Size</td><td onclick=\"sortTable(2)\">Last modified</td>"
    "</tr>\r\n";

// formatSize's text, appended to out without printf: whole kilobytes, or megabytes with one
// decimal rounded to nearest as printf's "%.1f" rounds (a tie goes to the even tenth; a size's
// kilobytes over 1024 are exact in binary, so ties really occur).
void appendSize(std::int64_t size, std::string& out)
{
    std::int64_t kilobytes = size / 1024;
    char text[32];
    char* end = text;
    if (size <= 0)
        return;
    if (kilobytes == 0) {
        out += "1 KB";
        return;
    }
    if (kilobytes <= 1023) {
        end = std::to_chars(text, text + sizeof text, kilobytes).ptr;
        out.append(text, end);
        out += " KB";
        return;
    }
    std::int64_t tenths = kilobytes * 10 / 1024;
    std::int64_t rest = kilobytes * 10 % 1024;
    if (rest > 512 || (rest == 512 && tenths % 2 != 0))
        ++tenths;
    end = std::to_chars(text, text + sizeof text, tenths / 10).ptr;
    *end++ = '.';
    *end++ = static_cast<char>('0' + tenths % 10);
    out.append(text, end);
    out += " MB";
}

// One listing's rows: every text is appended straight to its page, one date does all the rows.
class RowWriter {
public:
    explicit RowWriter(const char* scriptURI) { setScriptURI(scriptURI); }

    // The folder's URI the links start with.
    void setScriptURI(const char* uri) { scriptURI = uri != nullptr ? uri : ""; }

    // A folder's row: its name in brackets, no size. A file's row: its name and size.
    void row(std::string& rows, const ZuFileInfo& info, bool folder)
    {
        std::string_view name = nameOf(info);
        rows += "<tr><td><a href=\"";
        appendHref(rows, scriptURI, name);
        rows += folder ? "\">[" : "\">";
        appendEscapedHTML(name, rows);
        if (folder) {
            rows += "]</a></td><td data-value=\"0\"></td><td>";
        } else {
            rows += "</a></td><td data-value=\"";
            char value[32];
            std::to_chars_result done =
                std::to_chars(value, value + sizeof value, info.getFileSize());
            rows.append(value, done.ptr);
            rows += "\">";
            appendSize(info.getFileSize(), rows);
            rows += "</td><td>";
        }
        appendDate(info, rows);
        rows += "</td></tr>\r\n";
    }

    // The percent-encoded link to prefix followed by name, HTML-escaped for the attribute.
    void appendHref(std::string& out, std::string_view prefix, std::string_view name)
    {
        path.assign(prefix);
        path += name;
        encoded.clear();
        appendEncodedURI(path, encoded);
        appendEscapedHTML(encoded, out);
    }

private:
    static std::string_view nameOf(const ZuFileInfo& info)
    {
        const ZuString& name = info.getFilename();
        return std::string_view(static_cast<const char*>(name), name.length());
    }

    // The modification time in the server's zone as "YYYY-MM-DD HH:MM:SS" (ZuDate's
    // "%Y-%m-%d %H:%i:%s"), written digit by digit: a listing has a date on every row.
    void appendDate(const ZuFileInfo& info, std::string& rows)
    {
        modified.setTime(info.getTimeLastModified());
        char text[32];
        char* at = std::to_chars(text, text + 8, modified.getYear()).ptr;
        at = putField(at, '-', modified.getMonth());
        at = putField(at, '-', modified.getDay());
        at = putField(at, ' ', modified.getHour());
        at = putField(at, ':', modified.getMinute());
        at = putField(at, ':', modified.getSecond());
        rows.append(text, at);
    }

    // separator and value as two digits at at; returns the end.
    static char* putField(char* at, char separator, int value)
    {
        at[0] = separator;
        at[1] = static_cast<char>('0' + value / 10);
        at[2] = static_cast<char>('0' + value % 10);
        return at + 3;
    }

    const char* scriptURI;
    ZuDate modified{0};
    std::string path;
    std::string encoded;
};

}  // namespace

void DirectoryListing::formatSize(std::int64_t size, ZuString& out)
{
    std::string text;
    appendSize(size, text);
    out.assign(text.data(), static_cast<ZuULong>(text.size()));
}

void DirectoryListing::buildPage(const char* folder, const char* scriptPath,
                                 const char* scriptURI, std::string& page)
{
    // The thread's buffers and row writer, used again by its next listing.
    thread_local std::string folderRows;
    thread_local std::string fileRows;
    thread_local std::string title;
    thread_local RowWriter writer(nullptr);
    folderRows.clear();
    fileRows.clear();
    title.clear();
    writer.setScriptURI(scriptURI);
    ZuDirectoryEntries entries(folder, "*.*");
    ZuFileInfo info;
    while (entries.nextEntry(info)) {
        const ZuString& name = info.getFilename();
        if (name.equals(".") || name.equals(".."))
            continue;
        bool folder = (info.getFileType() & ZuFileInfo::ATTRIBUTE_DIRECTORY) != 0;
        writer.row(folder ? folderRows : fileRows, info, folder);
    }
    appendEscapedHTML(scriptPath, title);
    page.clear();
    page.reserve(sizeof PAGE_META + sizeof SORT_SCRIPT + sizeof STYLE + sizeof TABLE_HEAD +
                 2 * title.size() + folderRows.size() + fileRows.size() + 256);
    page += "<html>\r\n<head>\r\n<title>Index of ";
    page += title;
    page += "</title>\r\n";
    page += PAGE_META;
    page += SORT_SCRIPT;
    page += STYLE;
    page += "</head>\r\n<body>\r\n<h1>Index of ";
    page += title;
    page += "</h1>\r\n";
    // The parent of the folder as the client addressed it, so that the link stays inside a
    // virtual directory.
    if (std::string_view(scriptPath) != "/") {
        page += "<p><a href=\"";
        writer.appendHref(page, scriptURI, "..");
        page += "\">[Parent Directory]</a></p>\r\n";
    }
    page += TABLE_HEAD;
    page += folderRows;
    page += fileRows;
    page += "</table>\r\n</body>\r\n</html>";
}

void DirectoryListing::send(HTTPRequest& request, HTTPIO& response)
{
    // The thread's buffers, used again by its next listing.
    thread_local ZuString folder;
    thread_local std::string page;
    folder.assign(request.documentRoot);
    folder.append(request.scriptPath);
    buildPage(folder, request.scriptPath, request.scriptURI, page);
    response.setStatus(HTTP_STATUS_OK);
    response.setHeader("Content-Type", "text/html");
    response.write(page.data(), static_cast<ZuULong>(page.size()), false, true);
}
