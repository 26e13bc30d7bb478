#pragma once
// ControlMapper: binds the controls of a dialog, by their item ids, to program variables. It
// copies values in both directions with the conversion of the binding's type and validates the
// controls' texts (required, allowed empty, a regular expression), painting invalid edits red.

#include "ZuHashtable.h"
#include "ZuString.h"

#include <memory>
#include <utility>
#include <vector>

class ZuControl;
class ZuDate;
class ZuWindowContext;

class ControlMapper {
public:
    // The background of an invalid edit (red) and of an edit made valid again (white).
    static constexpr unsigned long INVALID_BACK_COLOR = 255;
    static constexpr unsigned long VALID_BACK_COLOR = 0xFFFFFF;

    enum Type : unsigned { TEXT = 1, UNSIGNED = 2, INT = 3, DOUBLE = 4, DATE = 5, NAMED_TEXT = 6,
                           LIST_INT = 7, LIST_STRING = 8, CHECK = 9 };
    // The variable of a named text binding: texts by control name.
    using NamedTexts = ZuHashtable<ZuString, ZuString>;
    // The pattern every date binding starts with ("." stands for any one character).
    static constexpr const char* DATE_PATTERN = "^([0-9]{1,2}).([0-9]{1,2}).([0-9]{4})$";
    // The entries of a list binding in their order: value text and label.
    using Options = std::vector<std::pair<ZuString, ZuString>>;

    class Mapping {
    public:
        // Binds the dialog's item id with a control of the type's kind. Throws ZuControlException
        // when the item does not exist.
        Mapping(ZuWindowContext* dialog, unsigned long id, unsigned type, void* variable,
                const Options* options = nullptr, bool comboBox = false, const char* name = "");
        ~Mapping();
        Mapping(const Mapping&) = delete;
        Mapping& operator=(const Mapping&) = delete;

        // Control -> variable.
        void read();
        // Variable -> control.
        void write();
        // The control's text passes the binding's rules (lists and check boxes always do).
        bool validate();
        // The edit's text scanned as "%i" (no number: 0).
        int parseInt() const;
        // The edit's text as a double: "," read as "." with decimalComma, a trailing "-" negates,
        // rounded to precision decimal places.
        double parseDouble() const;

        unsigned long id;
        unsigned type;
        void* variable;
        std::unique_ptr<ZuControl> control;
        const Options* options;
        ZuString name;
        ZuString regex;
        int precision = 2;
        bool decimalComma = false;
        bool required;
        bool allowEmpty = false;

    private:
        ZuString text() const;
    };

    ControlMapper() = default;
    explicit ControlMapper(ZuWindowContext* dialog) : dialog(dialog) {}
    ~ControlMapper();
    ControlMapper(const ControlMapper&) = delete;
    ControlMapper& operator=(const ControlMapper&) = delete;

    // clear, then binds to dialog.
    void init(ZuWindowContext* dialog);
    // Drops every binding.
    void clear();

    // Each add replaces an earlier binding of the same id.
    void addText(unsigned long id, ZuString* variable);
    void addUnsigned(unsigned long id, unsigned* variable);
    void addInt(unsigned long id, int* variable);
    void addDouble(unsigned long id, double* variable);
    void addCheck(unsigned long id, bool* variable);
    // "d.m.yyyy" (a two-digit year is taken after 2000), read as that day at 12:00; required,
    // checked with DATE_PATTERN.
    void addDate(unsigned long id, ZuDate* variable);
    // The edit's text under name in texts.
    void addNamedText(unsigned long id, const char* name, NamedTexts* texts);
    // A list box (or combo box) filled from options (not copied); the variable holds the value of
    // the selected entry, as a number or as its text.
    void addListInt(unsigned long id, int* variable, const Options* options, bool comboBox);
    void addListString(unsigned long id, ZuString* variable, const Options* options, bool comboBox);

    // Sets the rules of the id's binding; null when the id is not bound.
    Mapping* setValidation(unsigned long id, const char* regex, bool required, int precision,
                           bool decimalComma, bool allowEmpty);
    // Single rules; an unbound id is ignored.
    void setRequired(unsigned long id, bool required);
    void setAllowEmpty(unsigned long id, bool allowEmpty);
    void setRegex(unsigned long id, const char* regex);
    void setPrecision(unsigned long id, int precision);
    void setPrecision(unsigned long id, bool decimalComma, int precision);

    void read(unsigned long id);
    void readAll();
    void write(unsigned long id);
    void writeAll();
    // True when a binding was removed.
    bool remove(unsigned long id);
    // Validates every binding in the order of binding: invalid edits turn black on red, edits on
    // red that are valid again black on white. True when all are valid.
    bool validateAll();
    // Focus to the first binding's control.
    void focusFirst();
    // Focus to the next binding after id's whose allowEmpty is false; after the last binding the
    // focus goes to the first one and the result is false.
    bool focusNextRequired(unsigned long id);
    // The pattern compiles and matches text (anywhere, as a search).
    static bool matchRegex(const char* pattern, const char* text);

    Mapping* find(unsigned long id) const;

private:
    void add(unsigned long id, unsigned type, void* variable, const Options* options = nullptr,
             bool comboBox = false, const char* name = "");

    ZuWindowContext* dialog = nullptr;
    std::vector<std::unique_ptr<Mapping>> mappings;
};
