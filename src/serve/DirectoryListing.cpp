#include "DirectoryListing.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/URIHelpers.h"

#include "ZuDate.h"
#include "ZuDirectoryEntries.h"
#include "ZuFileInfo.h"

#include <cinttypes>
#include <cstdio>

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

std::string html(const char* text)
{
    ZuString out;
    escapeHTML(text, out);
    return std::string(static_cast<const char*>(out), out.length());
}

// The percent-encoded link to prefix followed by name, HTML-escaped for the attribute.
std::string hrefOf(const char* prefix, const char* name)
{
    ZuString path(prefix);
    path += name;
    ZuString encoded;
    encodeURI(path, encoded);
    return html(encoded);
}

std::string modifiedText(const ZuFileInfo& info)
{
    ZuDate date(info.getTimeLastModified());
    return date.format("%Y-%m-%d %H:%i:%s");
}

void appendFolderRow(std::string& rows, const char* scriptURI, const ZuFileInfo& info)
{
    const char* name = info.getFilename();
    rows += "<tr><td><a href=\"" + hrefOf(scriptURI, name) + "\">[" + html(name) +
            "]</a></td><td data-value=\"0\"></td><td>" + modifiedText(info) + "</td></tr>\r\n";
}

void appendFileRow(std::string& rows, const char* scriptURI, const ZuFileInfo& info)
{
    const char* name = info.getFilename();
    ZuString size;
    DirectoryListing::formatSize(info.getFileSize(), size);
    char value[32];
    std::snprintf(value, sizeof value, "%" PRId64, info.getFileSize());
    rows += "<tr><td><a href=\"" + hrefOf(scriptURI, name) + "\">" + html(name) +
            "</a></td><td data-value=\"" + value + "\">" + static_cast<const char*>(size) +
            "</td><td>" + modifiedText(info) + "</td></tr>\r\n";
}

}  // namespace

void DirectoryListing::formatSize(std::int64_t size, ZuString& out)
{
    std::int64_t kilobytes = size / 1024;
    char text[48];
    if (size <= 0)
        text[0] = '\0';
    else if (kilobytes == 0)
        std::snprintf(text, sizeof text, "1 KB");
    else if (kilobytes > 1023)
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(kilobytes) / 1024.0);
    else
        std::snprintf(text, sizeof text, "%u KB", static_cast<unsigned>(kilobytes));
    out = text;
}

void DirectoryListing::buildPage(const char* folder, const char* scriptPath,
                                 const char* scriptURI, std::string& page)
{
    std::string folderRows;
    std::string fileRows;
    ZuDirectoryEntries entries(folder, "*.*");
    ZuFileInfo info;
    while (entries.nextEntry(info)) {
        const ZuString& name = info.getFilename();
        if (name.equals(".") || name.equals(".."))
            continue;
        if ((info.getFileType() & ZuFileInfo::ATTRIBUTE_DIRECTORY) != 0)
            appendFolderRow(folderRows, scriptURI, info);
        else
            appendFileRow(fileRows, scriptURI, info);
    }
    std::string title = html(scriptPath);
    page = "<html>\r\n<head>\r\n<title>Index of " + title + "</title>\r\n" + PAGE_META +
           SORT_SCRIPT + STYLE + "</head>\r\n<body>\r\n<h1>Index of " + title + "</h1>\r\n";
    // The parent of the folder as the client addressed it, so that the link stays inside a
    // virtual directory.
    if (std::string(scriptPath) != "/")
        page += "<p><a href=\"" + hrefOf(scriptURI, "..") + "\">[Parent Directory]</a></p>\r\n";
    page += TABLE_HEAD;
    page += folderRows;
    page += fileRows;
    page += "</table>\r\n</body>\r\n</html>";
}

void DirectoryListing::send(HTTPRequest& request, HTTPIO& response)
{
    ZuString folder(request.documentRoot);
    folder += request.scriptPath;
    std::string page;
    buildPage(folder, request.scriptPath, request.scriptURI, page);
    response.setStatus(HTTP_STATUS_OK);
    response.setHeader("Content-Type", "text/html");
    response.write(page.data(), static_cast<ZuULong>(page.size()), false, true);
}
