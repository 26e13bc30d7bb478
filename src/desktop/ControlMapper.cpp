/*
 * Ties dialog controls to the caller's variables: each mapping pairs a control id with a typed
 * pointer, write() shows the variable in the control and read() stores the control's content back.
 * init() sets the dialog that new controls are created on, so it comes before the add methods; the
 * setters for validation look a mapping up by id and do nothing when there is none. Reading does
 * not validate, so a caller that wants only accepted input calls validateAll() before readAll().
 * The variables and option lists are used through plain pointers and must outlive their mappings.
 * The order of adding is also the order in which the focus moves.
 */
#include "desktop/ControlMapper.h"

#include "gui/ZuControls.h"

#include "ZuDate.h"
#include "ZuStringTokenizer.h"
#include "ZuSystem.h"

// Must stand before the include: it makes the generic pcre2 names mean the 8-bit functions, which
// fit char strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool isList(unsigned type)
{
    return type == ControlMapper::LIST_INT || type == ControlMapper::LIST_STRING;
}

}  // namespace

// The type decides which control class is created, and the casts in read() and write() rely on
// that same choice. Text and date fields start as required; numbers, lists and check boxes do not.
ControlMapper::Mapping::Mapping(ZuWindowContext* dialog, unsigned long id, unsigned type,
                                void* variable, const Options* options, bool comboBox,
                                const char* name)
    : id(id), type(type), variable(variable), options(options), name(name),
      required(type == TEXT || type == DATE || type == NAMED_TEXT)
{
    if (type == CHECK)
        control = std::make_unique<ZuControlButton>(dialog, "", id);
    else if (isList(type) && comboBox)
        control = std::make_unique<ZuControlComboBox>(dialog, "", id);
    else if (isList(type))
        control = std::make_unique<ZuControlListBox>(dialog, "", id);
    else
        control = std::make_unique<ZuControlEdit>(dialog, name, id);
}

ControlMapper::Mapping::~Mapping()
{
    try {
        control.reset();
    } catch (...) {
    }
}

ZuString ControlMapper::Mapping::text() const
{
    ZuString value;
    static_cast<ZuControlEdit*>(control.get())->getText(value);
    return value;
}

// %i takes the base from the prefix, so "0x1F" gives 31 and "010" gives 8. Text that does not
// start with a number gives 0, which validate() treats as empty.
int ControlMapper::Mapping::parseInt() const
{
    int value = 0;
    if (std::sscanf(text(), "%i", &value) != 1)
        return 0;
    return value;
}

double ControlMapper::Mapping::parseDouble() const
{
    ZuString value = text();
    if (decimalComma)
        value.replace(',', '.');
    float number = 0;
    if (std::sscanf(value, "%f", &number) != 1)
        number = 0;
    if (value.length() > 0 && value[value.length() - 1] == '-')
        number = -number;
    return ZuSystem::round(static_cast<double>(number), precision);
}

// Stores the control's content in the variable, converted by type. Unreadable numbers are stored
// as 0, whereas an unusable list selection or an incomplete date leaves the variable as it was.
void ControlMapper::Mapping::read()
{
    if (isList(type)) {
        // The item's data is its entry's position in options.
        auto* list = static_cast<ZuControlListBox*>(control.get());
        if (list->getItemCount() == 0 || options == nullptr)
            return;
        auto entry = reinterpret_cast<std::uintptr_t>(list->getItemData());
        // Guards the index below, for instance when the options have become fewer since write()
        // filled the list.
        if (entry >= options->size())
            return;
        const ZuString& value = (*options)[entry].first;
        if (type == LIST_INT)
            *static_cast<int*>(variable) = std::atoi(value);
        else
            *static_cast<ZuString*>(variable) = value;
        return;
    }
    switch (type) {
    case TEXT:
        *static_cast<ZuString*>(variable) = text();
        break;
    case UNSIGNED: {
        unsigned value = 0;
        if (std::sscanf(text(), "%u", &value) != 1)
            value = 0;
        *static_cast<unsigned*>(variable) = value;
        break;
    }
    case INT:
        *static_cast<int*>(variable) = parseInt();
        break;
    case DOUBLE:
        *static_cast<double*>(variable) = parseDouble();
        break;
    case DATE: {
        ZuStringTokenizer pieces(text(), ".", true);
        if (pieces.size() > 2) {
            // The pieces are taken in separate statements because each nextValue() moves on, and
            // C++ does not fix the order in which call arguments are evaluated.
            int day = std::atoi(pieces.nextValue());
            int month = std::atoi(pieces.nextValue());
            int year = std::atoi(pieces.nextValue());
            // Short years belong to this century: "3.4.25" is 3 April 2025.
            if (year < 100)
                year += 2000;
            // Noon keeps the calendar day the same if the time is later shifted by an hour or so,
            // as by daylight saving.
            static_cast<ZuDate*>(variable)->parse(year, month, day, 12, 0, 0,
                                                 ZuDate::TIME_ZONE_DEFAULT);
        }
        break;
    }
    case NAMED_TEXT:
        static_cast<NamedTexts*>(variable)->put(name, text());
        break;
    case CHECK:
        *static_cast<bool*>(variable) = static_cast<ZuControlButton*>(control.get())->isChecked();
        break;
    }
}

// Fills the control from the variable. Lists are rebuilt from options on every call, so changed
// options show up after the next write.
void ControlMapper::Mapping::write()
{
    if (isList(type)) {
        auto* list = static_cast<ZuControlListBox*>(control.get());
        list->removeAll();
        // When no option equals the variable, the item at index 0 is selected, and a later read()
        // then stores that item's value. Among several matches the last one wins.
        unsigned long selected = 0;
        for (std::size_t i = 0; options != nullptr && i < options->size(); ++i) {
            const auto& [value, label] = (*options)[i];
            // The item carries its position in options as data, and the selection uses the index
            // that addItem returned, so neither depends on the list showing the items in the order
            // of options.
            unsigned long index = list->addItem(label, reinterpret_cast<void*>(i));
            bool match = type == LIST_INT ? std::atoi(value) == *static_cast<int*>(variable)
                                          : value.equals(*static_cast<ZuString*>(variable));
            if (match)
                selected = index;
        }
        list->selectItem(selected);
        return;
    }
    if (type == CHECK) {
        static_cast<ZuControlButton*>(control.get())->setChecked(*static_cast<bool*>(variable));
        return;
    }
    auto* edit = static_cast<ZuControlEdit*>(control.get());
    switch (type) {
    case TEXT:
        edit->setText(*static_cast<ZuString*>(variable));
        break;
    case UNSIGNED:
        edit->setText(ZuFormattedString("%u", *static_cast<unsigned*>(variable)));
        break;
    case INT:
        edit->setText(ZuFormattedString("%i", *static_cast<int*>(variable)));
        break;
    case DOUBLE: {
        // The format is itself formatted: precision 2 gives "%.2f", so 1.5 is shown as "1.50", or
        // "1,50" with decimalComma.
        ZuFormattedString format("%%.%uf", static_cast<unsigned>(precision));
        ZuFormattedString value(format, *static_cast<double*>(variable));
        if (decimalComma)
            value.replace('.', ',');
        edit->setText(value);
        break;
    }
    case DATE:
        edit->setText(static_cast<ZuDate*>(variable)->format("%d.%m.%Y"));
        break;
    case NAMED_TEXT: {
        auto* texts = static_cast<NamedTexts*>(variable);
        edit->setText(texts->containsKey(name) ? static_cast<const char*>(texts->get(name)) : "");
        break;
    }
    default:
        break;
    }
}

// An empty field is decided by required and allowEmpty alone and never reaches the pattern. For
// numbers 0 counts as empty, so a required number field refuses "0" unless allowEmpty is set.
bool ControlMapper::Mapping::validate()
{
    if (type == CHECK || isList(type))
        return true;
    bool empty;
    if (type == UNSIGNED || type == INT)
        empty = parseInt() == 0;
    else if (type == DOUBLE)
        empty = parseDouble() == 0;
    else
        empty = text().length() == 0;
    if (empty)
        return !required || allowEmpty;
    return regex.length() == 0 || matchRegex(regex, text());
}

ControlMapper::~ControlMapper()
{
    try {
        clear();
    } catch (...) {
    }
}

// The old mappings go first, since their controls were created on the previous dialog.
void ControlMapper::init(ZuWindowContext* newDialog)
{
    clear();
    dialog = newDialog;
}

void ControlMapper::clear()
{
    mappings.clear();
}

ControlMapper::Mapping* ControlMapper::find(unsigned long id) const
{
    for (const auto& mapping : mappings)
        if (mapping->id == id)
            return mapping.get();
    return nullptr;
}

// Removing first keeps ids unique, which find() and remove() rely on as they stop at the first
// hit. Adding an id again therefore drops its validation settings and moves it to the end of the
// focus order.
void ControlMapper::add(unsigned long id, unsigned type, void* variable, const Options* options,
                        bool comboBox, const char* name)
{
    remove(id);
    mappings.push_back(
        std::make_unique<Mapping>(dialog, id, type, variable, options, comboBox, name));
}

// The date pattern is set along with the mapping; an empty date is invalid until setAllowEmpty()
// or setRequired() relaxes it.
void ControlMapper::addDate(unsigned long id, ZuDate* variable)
{
    add(id, DATE, variable);
    setValidation(id, DATE_PATTERN, true, 2, false, false);
}

void ControlMapper::addNamedText(unsigned long id, const char* name, NamedTexts* texts)
{
    add(id, NAMED_TEXT, texts, nullptr, false, name);
}

void ControlMapper::addListInt(unsigned long id, int* variable, const Options* options,
                               bool comboBox)
{
    add(id, LIST_INT, variable, options, comboBox);
}

void ControlMapper::addListString(unsigned long id, ZuString* variable, const Options* options,
                                  bool comboBox)
{
    add(id, LIST_STRING, variable, options, comboBox);
}

void ControlMapper::addText(unsigned long id, ZuString* variable) { add(id, TEXT, variable); }
void ControlMapper::addUnsigned(unsigned long id, unsigned* variable) { add(id, UNSIGNED, variable); }
void ControlMapper::addInt(unsigned long id, int* variable) { add(id, INT, variable); }
void ControlMapper::addDouble(unsigned long id, double* variable) { add(id, DOUBLE, variable); }
void ControlMapper::addCheck(unsigned long id, bool* variable) { add(id, CHECK, variable); }

// Overwrites all five settings, so single setters such as setAllowEmpty() take effect only when
// called afterwards. The result is null for an unknown id; otherwise it stays owned by the mapper
// and is valid until that mapping is removed, replaced or cleared.
ControlMapper::Mapping* ControlMapper::setValidation(unsigned long id, const char* regex,
                                                     bool required, int precision,
                                                     bool decimalComma, bool allowEmpty)
{
    Mapping* mapping = find(id);
    if (mapping == nullptr)
        return nullptr;
    mapping->regex = regex;
    mapping->required = required;
    mapping->precision = precision;
    mapping->decimalComma = decimalComma;
    mapping->allowEmpty = allowEmpty;
    return mapping;
}

void ControlMapper::setRequired(unsigned long id, bool required)
{
    if (Mapping* mapping = find(id))
        mapping->required = required;
}

void ControlMapper::setAllowEmpty(unsigned long id, bool allowEmpty)
{
    if (Mapping* mapping = find(id))
        mapping->allowEmpty = allowEmpty;
}

void ControlMapper::setRegex(unsigned long id, const char* regex)
{
    if (Mapping* mapping = find(id))
        mapping->regex = regex;
}

void ControlMapper::setPrecision(unsigned long id, int precision)
{
    if (Mapping* mapping = find(id))
        mapping->precision = precision;
}

void ControlMapper::setPrecision(unsigned long id, bool decimalComma, int precision)
{
    if (Mapping* mapping = find(id)) {
        mapping->decimalComma = decimalComma;
        mapping->precision = precision;
    }
}

void ControlMapper::read(unsigned long id)
{
    if (Mapping* mapping = find(id))
        mapping->read();
}

void ControlMapper::readAll()
{
    for (auto& mapping : mappings)
        mapping->read();
}

void ControlMapper::write(unsigned long id)
{
    if (Mapping* mapping = find(id))
        mapping->write();
}

void ControlMapper::writeAll()
{
    for (auto& mapping : mappings)
        mapping->write();
}

bool ControlMapper::remove(unsigned long id)
{
    for (auto it = mappings.begin(); it != mappings.end(); ++it) {
        if ((*it)->id == id) {
            mappings.erase(it);
            return true;
        }
    }
    return false;
}

// Goes through all mappings without stopping at the first bad one, so that every invalid text
// field is marked in a single call.
bool ControlMapper::validateAll()
{
    int invalid = 0;
    for (auto& mapping : mappings) {
        bool valid = mapping->validate();
        ZuControlEdit* edit = mapping->control->isTextControl()
                                  ? static_cast<ZuControlEdit*>(mapping->control.get())
                                  : nullptr;
        if (!valid) {
            ++invalid;
            if (edit != nullptr) {
                edit->setColor(0, INVALID_BACK_COLOR);
                edit->invalidateWindow();
            }
        } else if (edit != nullptr && edit->getBackColor() == INVALID_BACK_COLOR) {
            edit->setColor(0, VALID_BACK_COLOR);
            edit->invalidateWindow();
        }
    }
    return invalid == 0;
}

void ControlMapper::focusFirst()
{
    if (!mappings.empty())
        mappings.front()->control->setFocusWindow(false, false);
}

// Looks behind the mapping with this id for the next one whose allowEmpty is off, whatever its
// required flag says. If there is none, or the id is unknown, the focus goes to the first control
// and the result is false.
bool ControlMapper::focusNextRequired(unsigned long id)
{
    std::size_t i = 0;
    while (i < mappings.size() && mappings[i]->id != id)
        ++i;
    for (++i; i < mappings.size(); ++i) {
        if (!mappings[i]->allowEmpty) {
            mappings[i]->control->setFocusWindow(false, false);
            return true;
        }
    }
    focusFirst();
    return false;
}

// Searches anywhere in the text, so a pattern that must cover the whole field needs its own ^ and
// $. A pattern that does not compile matches nothing, which makes a filled field invalid.
bool ControlMapper::matchRegex(const char* pattern, const char* text)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     0, &error, &offset, nullptr);
    if (code == nullptr)
        return false;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    int rc = data == nullptr ? -1
                             : pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text),
                                           std::strlen(text), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    // A match returns one more than the highest group that was set, so at least 1; no match and
    // errors are negative. Zero would mean too little room for the groups, which cannot happen
    // with match data sized from the pattern.
    return rc > 0;
}
