/*
 * Shows modal SDL message boxes and GTK native file choosers, printing a box's title and text on
 * the error console when it cannot be shown. In the test build, each public function first asks
 * scripted_answer. If that returns an answer, it decides the result and no real box or dialog
 * appears. The script state is shared behind a mutex and reloaded whenever KM_TEST_DIALOGS names a
 * different file. GTK is initialized lazily, once, by the first file dialog.
 */
#include "platform/dialogs.hpp"

#include <cstdio>
#include <mutex>
#include <span>

#include <SDL.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#ifdef KM_TEST_DIALOGS_BACKEND
#include <deque>
#include <fstream>

#include "platform/env.hpp"
#endif

namespace km {
namespace {

namespace fs = std::filesystem;

#ifdef KM_TEST_DIALOGS_BACKEND
// The test build's scripted answers: KM_TEST_DIALOGS names a file of answers, one a line, read
// at the first box or dialog after the variable names a new file. Without the variable the
// real boxes and dialogs are shown.
struct DialogScript {
    // The file the answers were read from. A different value in the variable causes a reload.
    std::string file;
    std::deque<std::string> answers;
};

// The variable is read on every call. The same file name returns the queue as it stands, even when
// it is exhausted. A new name drops any answers left over from the previous file, and returning to
// an earlier file reads it again from its start. An empty name gives a script with no file,
// meaning no scripting.
DialogScript& dialog_script() {
    static DialogScript script;
    const std::string file = env_value("KM_TEST_DIALOGS").value_or("");
    if (file == script.file) return script;
    script = DialogScript{file, {}};
    if (file.empty()) return script;
    // A file that cannot be opened leaves the queue empty, so every answer is "" (Cancel).
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Strips the carriage return of CRLF files, so "ok\r\n" reads as "ok".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        script.answers.push_back(line);
    }
    return script;
}

std::string one_line(std::string_view text) {
    // Keeps each log entry on one line: "a\nb" is logged as a, a backslash, n and b.
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The next scripted answer ("" once they run out), or nothing when no script is in use. Logs
// the box or dialog on the error console.
std::optional<std::string> scripted_answer(std::string_view kind, std::string_view title,
                                           std::string_view text) {
    // The script is shared static state, so the lock covers both reloading and popping answers.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    DialogScript& script = dialog_script();
    if (script.file.empty()) return std::nullopt;
    fmt::print(stderr, "dialog {}: {}: {}\n", kind, title, one_line(text));
    // Flushing puts the log line out before the caller acts on the answer.
    std::fflush(stderr);
    // An empty answer is not "ok" for a confirm box, and scripted_path turns it into no path, so
    // exhausted scripts cancel.
    if (script.answers.empty()) return std::string();
    std::string answer = std::move(script.answers.front());
    script.answers.pop_front();
    return answer;
}

std::string_view level_kind(BoxLevel level) {
    // Error and any value outside the enum both give "error".
    switch (level) {
        case BoxLevel::Information:
            return "information";
        case BoxLevel::Warning:
            return "warning";
        case BoxLevel::Error:
            break;
    }
    return "error";
}

std::string filters_text(const std::vector<FileFilter>& filters) {
    // For example, {"Images", {"png", "jpg"}} gives "Images (*.png *.jpg)". Several filters are
    // joined with "; ".
    std::string text;
    for (const FileFilter& filter : filters) {
        if (!text.empty()) text += "; ";
        text += filter.name;
        text += " (";
        for (std::size_t i = 0; i < filter.extensions.size(); ++i)
            text += fmt::format("{}*.{}", i == 0 ? "" : " ", filter.extensions[i]);
        text += ")";
    }
    return text;
}

std::optional<fs::path> scripted_path(std::string_view answer, std::string_view verb) {
    // The answer must be the verb, a space and a non-empty path. With verb "open", "open
    // /tmp/a.km" gives "/tmp/a.km", while "open", "open " or "save x" give nothing.
    if (answer.size() > verb.size() + 1 && answer.starts_with(verb) && answer[verb.size()] == ' ')
        return fs::path(std::string(answer.substr(verb.size() + 1)));
    return std::nullopt;
}
#endif

void print_unshown(std::string_view title, std::string_view text) {
    // With no text, only the title is printed, as for an unshown file dialog.
    if (text.empty()) {
        fmt::print(stderr, "{}\n", title);
    } else {
        fmt::print(stderr, "{}: {}\n", title, text);
    }
}

Uint32 sdl_level(BoxLevel level) {
    // Error and any value outside the enum give SDL's error flag.
    switch (level) {
        case BoxLevel::Information:
            return SDL_MESSAGEBOX_INFORMATION;
        case BoxLevel::Warning:
            return SDL_MESSAGEBOX_WARNING;
        case BoxLevel::Error:
            break;
    }
    return SDL_MESSAGEBOX_ERROR;
}

// Shows the box; the chosen button's id (-1 when the box was closed), or nothing when it could
// not be shown.
std::optional<int> show_sdl_box(std::string_view title, std::string_view text, Uint32 flags,
                                std::span<const SDL_MessageBoxButtonData> buttons) {
    // SDL needs NUL-terminated strings, which a string_view does not promise.
    const std::string title_z(title);
    const std::string text_z(text);
    // The null window leaves the box without a parent, and the null colour scheme keeps SDL's
    // default colours.
    const SDL_MessageBoxData data{flags | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT,
                                  nullptr,
                                  title_z.c_str(),
                                  text_z.c_str(),
                                  static_cast<int>(buttons.size()),
                                  buttons.data(),
                                  nullptr};
    // Stays -1 when the box is closed without a button.
    int pressed = -1;
    if (SDL_ShowMessageBox(&data, &pressed) != 0) return std::nullopt;
    return pressed;
}

// Shows a box with one OK button; false when it could not be shown.
bool show_ok_box(std::string_view title, std::string_view text, BoxLevel level) {
    // Return and Escape both press the only button.
    const SDL_MessageBoxButtonData ok{
        SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "OK"};
    // A closed box (-1) still counts as shown; only a failure to show it falls back to the
    // console.
    return show_sdl_box(title, text, sdl_level(level), std::span(&ok, 1)).has_value();
}

// GTK is started on the first dialog, and only once: a display it could not open stays
// unavailable for the rest of the run.
bool gtk_ready() {
    // The static local runs gtk_init_check once, with no command-line arguments, even if it fails.
    static const bool ready = gtk_init_check(nullptr, nullptr) != FALSE;
    return ready;
}

std::optional<fs::path> run_file_chooser(GtkFileChooserAction action, std::string_view title,
                                         const std::vector<FileFilter>& filters,
                                         std::string_view suggested_name) {
    // Without GTK, the dialog counts as cancelled after its title is printed.
    if (!gtk_ready()) {
        print_unshown(title, "");
        return std::nullopt;
    }
    const std::string title_z(title);
    const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title_z.c_str(), nullptr, action, saving ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    for (const FileFilter& filter : filters) {
        // The chooser takes the filter's floating reference.
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const std::string& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    if (saving) {
        // With overwrite confirmation on, a returned existing path has already been confirmed.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // Copied for NUL termination.
        gtk_file_chooser_set_current_name(chooser, std::string(suggested_name).c_str());
    }
    std::optional<fs::path> chosen;
    // Any response other than accept, such as Cancel or closing the window, gives no path.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // The filename can be null, in which case no path is returned. A non-null string is GTK's
        // to free with g_free.
        if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            chosen = fs::path(name);
            g_free(name);
        }
    }
    g_object_unref(dialog);
    // Let GTK take the closed dialog off the screen before the caller goes on.
    while (gtk_events_pending()) gtk_main_iteration();
    return chosen;
}

}  // namespace

void message_box(std::string_view title, std::string_view text, BoxLevel level) {
#ifdef KM_TEST_DIALOGS_BACKEND
    // Any scripted answer, even "", dismisses the box without showing it.
    if (scripted_answer(level_kind(level), title, text)) return;
#endif
    if (!show_ok_box(title, text, level)) print_unshown(title, text);
}

void error_box(std::string_view title, std::string_view text) {
    // Printed in every case, including when a script answers.
    fmt::print(stderr, "{}: {}\n", title, text);
    std::fflush(stderr);
#ifdef KM_TEST_DIALOGS_BACKEND
    if (scripted_answer(level_kind(BoxLevel::Error), title, text)) return;
#endif
    // Its title and text are already on the console when the box cannot be shown.
    show_ok_box(title, text, BoxLevel::Error);
}

bool confirm_box(std::string_view title, std::string_view text) {
#ifdef KM_TEST_DIALOGS_BACKEND
    // Only the exact answer "ok" counts as OK.
    if (const auto answer = scripted_answer("confirm", title, text)) return *answer == "ok";
#endif
    // OK has id 1 and Cancel id 0. Closing the box gives -1, which also differs from ok_id, so it
    // is false.
    constexpr int ok_id = 1;
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, ok_id, "OK"},
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "Cancel"},
    };
    const auto pressed = show_sdl_box(title, text, SDL_MESSAGEBOX_INFORMATION, buttons);
    if (!pressed) {
        print_unshown(title, text);
        return false;
    }
    return *pressed == ok_id;
}

std::optional<fs::path> open_file_dialog(std::string_view title,
                                         const std::vector<FileFilter>& filters) {
#ifdef KM_TEST_DIALOGS_BACKEND
    // The filter list is logged in place of a text.
    if (const auto answer = scripted_answer("open", title, filters_text(filters)))
        return scripted_path(*answer, "open");
#endif
    return run_file_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, title, filters, "");
}

std::optional<fs::path> save_file_dialog(std::string_view title,
                                         const std::vector<FileFilter>& filters,
                                         std::string_view suggested_name) {
#ifdef KM_TEST_DIALOGS_BACKEND
    // The log text is the suggested name, followed by the filters in brackets when there are any.
    if (const auto answer = scripted_answer(
            "save", title,
            filters.empty() ? std::string(suggested_name)
                            : fmt::format("{} [{}]", suggested_name, filters_text(filters))))
        return scripted_path(*answer, "save");
#endif
    // The suggested name is used only in save mode.
    return run_file_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, title, filters, suggested_name);
}

}  // namespace km
