#pragma once
// DlgPassword: the modal dialog that asks for the pass-phrase of an encrypted private key. The
// only way out is OK (Escape and the close box do nothing) or the time-out, which answers as a
// refusal, so a listener never waits forever. The answer is wiped when the dialog ends.

#include "gui/ZuPanel.h"

#include "ZuString.h"

class DlgPassword : public ZuDialog {
public:
    static constexpr unsigned long DIALOG_ID = 103;
    static constexpr unsigned long ID_PROMPT = 1014;
    static constexpr unsigned long ID_PASSWORD = 1013;
    static constexpr unsigned long ID_OK = 1;
    // The longest pass-phrase taken, in characters.
    static constexpr ZuULong MAX_CHARACTERS = 99;
    // How long the dialog waits for an answer.
    static constexpr ZuULong DEFAULT_TIMEOUT_MS = 120000;

    // Registers the dialog resource (once per process).
    static void registerTemplates();
    // The prompt of KeyPasswordCache: shows the dialog modal on the calling thread; true with the
    // answer when OK was pressed, false after the time-out.
    static bool ask(const char* prompt, ZuString& passPhrase);
    // The time-out of the dialogs asked from now on.
    static void setTimeout(ZuULong ms);
    // The window of the question that is open now (0: none).
    static HWND openWindow();
    // The program ends: the open question and every later one are answered as refused (so no
    // listener holds the server's stop for the time-out). Safe from any thread.
    static void endQuestions();
    // Questions are asked again after endQuestions (a new main window in the same process, as
    // the tests make one after another). Safe from any thread.
    static void resumeQuestions();
    // True while a question runs (its dialog may still be being destroyed on its thread, which
    // needs the view's thread for that).
    static bool questionsOpen();

    DlgPassword(ZuWindowContext* parent, const char* prompt);
    // Wipes the answer.
    ~DlgPassword() override;

    void onDialogInit() override;
    void onDialogClose() override;
    void onPanelCommand(unsigned long id, unsigned long code, ZuControl* control) override;
    void onWindowTimerTick() override;
    const ZuString& getPassword() const { return password; }

    // text cut to at most max UTF-8 characters (never inside a character).
    static ZuString cutCharacters(const ZuString& text, ZuULong max);
    // The lines a label labelWidth pixels wide needs to show text wrapped, for a font whose
    // average character is averageCharWidth pixels wide (an estimate that errs on the large side).
    static int promptLines(const char* text, int labelWidth, int averageCharWidth);

private:
    // The prompt names a key file's whole path: the label grows to show it wrapped, and the
    // controls below it and the dialog grow with it.
    void fitPrompt();

    ZuString password;
    ZuString prompt;
};
