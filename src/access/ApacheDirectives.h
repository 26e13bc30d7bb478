#pragma once
// ApacheDirectives: what a stock Apache 2.4 installation knows, for reading .htaccess files as
// Apache reads them: the directives and section names of every module of its distribution (and
// those of PHP's Apache module), and the modules such an installation has loaded, which
// <IfModule> tests. A word that is none of these directives is a typo to Apache (500, "Invalid
// command"); a known directive that the engine does not carry out is skipped with a notice.
//
// All operations compare names without regard to ASCII case, as Apache does; they only read
// constant tables and are thread-safe.

#include <string>

class ApacheDirectives {
public:
    // True when name (without "<") is a directive of a module of the Apache 2.4 distribution or
    // of PHP's Apache module, or one of their section names ("Files", "IfModule", ...).
    static bool isDirective(const std::string& name);
    // True when name (without "<" and ">") is a section of such a module ("Files", "IfModule",
    // "Directory", ...).
    static bool isSection(const std::string& name);
    // True when the module is loaded in a stock installation (Debian's defaults and those compiled
    // in) or its directives are carried out by the engine, in any of the three spellings
    // <IfModule> takes: "mod_rewrite.c", "mod_rewrite" and "rewrite_module".
    static bool isPresentModule(std::string name);
    // The message Apache gives for a word that is no directive: "Invalid command '<word>',
    // perhaps misspelled or defined by a module not included in the server configuration".
    static std::string invalidCommand(const std::string& word);

    ApacheDirectives() = delete;
};
