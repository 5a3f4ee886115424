/*
 * Runs the menu bar in a Dear ImGui context of its own. create sets up the context, style and font
 * atlas. handle_event passes SDL events to the SDL2 back end and decides from the mouse's position
 * whether the strip consumes an event and needs redrawing. run_frame rebuilds the bar from the
 * MenuItems model every frame, records where titles and items landed in layout_, and calls choose
 * on a clicked item. Each public method switches to the strip's context through ContextScope and
 * puts back whatever context was current before.
 */
#include "app/menu_strip.hpp"

#include <SDL.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "app/strip_font.hpp"

namespace km::app {
namespace {

// Makes a strip's context the current one for as long as it lives (Dear ImGui works on one
// current context), and puts the previous one back.
class ContextScope {
  public:
    explicit ContextScope(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
        ImGui::SetCurrentContext(context);
    }
    ~ContextScope() { ImGui::SetCurrentContext(previous_); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

  private:
    ImGuiContext* previous_;
};

// Frames to run after input, so that a menu that opens (it is laid out unseen in its first
// frame) and the highlight under the pointer settle.
constexpr int settle_frames = 3;

}  // namespace

Result<std::unique_ptr<MenuStrip>> MenuStrip::create() {
    std::unique_ptr<MenuStrip> strip(new MenuStrip());
    // CreateContext makes the new context current only when none was, so the previous one is
    // restored by hand before the scope; otherwise the scope would save the new context as
    // "previous" and leave it current after returning.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    strip->context_ = ImGui::CreateContext();  // current when there was none
    ImGui::SetCurrentContext(previous);
    ContextScope scope(strip->context_);

    ImGuiIO& io = ImGui::GetIO();
    // Without these, Dear ImGui would write its window state and a log file to disk.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 0;
    style.PopupRounding = 0;
    style.WindowBorderSize = 0;
    style.PopupBorderSize = 1;

    const auto file = strip_font_file();
    ImFontConfig config;
    // The atlas must not free or take the data, since it belongs to the embedded font file.
    config.FontDataOwnedByAtlas = false;  // the file lives in the program
    static_assert(sizeof(ImWchar) == sizeof(std::uint16_t));
    ImFont* font = io.Fonts->AddFontFromMemoryTTF(
        const_cast<std::uint8_t*>(file.data()), static_cast<int>(file.size()), strip_font_size,
        &config, reinterpret_cast<const ImWchar*>(strip_font_ranges().data()));
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // This builds the atlas; null pixels mean the build failed.
    if (font) io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    if (!font || !pixels || !font->IsLoaded()) return fail_text("the menu font could not be read");
    // One texture: the renderer binds the atlas for every draw.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
    // Until set_display or a windowed frame gives a size, the display is empty. A pointer at
    // -FLT_MAX counts as no pointer for Dear ImGui.
    io.DisplaySize = ImVec2(0, 0);
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    return strip;
}

MenuStrip::~MenuStrip() {
    // The destructor also runs when create fails after making the context.
    if (!context_) return;
    {
        ContextScope scope(context_);
        // The back end is shut down only if attach_window initialised it, and inside the scope,
        // because its state lives in this context; the context is destroyed only after the
        // previous one is current again.
        if (window_) ImGui_ImplSDL2_Shutdown();
    }
    ImGui::DestroyContext(context_);
}

Status MenuStrip::attach_window(SDL_Window* window) {
    ContextScope scope(context_);
    // A second call succeeds without initialising the back end again.
    if (window_) return {};
    if (!ImGui_ImplSDL2_InitForVulkan(window))
        return fail_text("the menu strip could not take the window's input");
    window_ = window;
    return {};
}

void MenuStrip::set_display(float width, float height, float framebuffer_scale) {
    ContextScope scope(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(width, height);
    io.DisplayFramebufferScale = ImVec2(framebuffer_scale, framebuffer_scale);
    // This is kept so that height() works before any frame; run_frame replaces it with the scale
    // it derives.
    framebuffer_scale_ = framebuffer_scale;
}

void MenuStrip::set_pointer(float x, float y, bool left_down) {
    ContextScope scope(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = left_down;
}

float MenuStrip::logical_height() const {
    ContextScope scope(context_);
    const ImGuiIO& io = ImGui::GetIO();
    // The main menu bar is one frame high: the font and the frame padding above and below.
    return io.Fonts->Fonts[0]->FontSize * io.FontGlobalScale +
           ImGui::GetStyle().FramePadding.y * 2.0f;
}

std::uint32_t MenuStrip::height() const {
    // Rounded up to whole pixels, for example a logical height of 19 at scale 1.5 gives 28.5, so
    // 29.
    return static_cast<std::uint32_t>(std::ceil(logical_height() * framebuffer_scale_));
}

StripEventResult MenuStrip::handle_event(const SDL_Event& event) {
    ContextScope scope(context_);
    if (window_) ImGui_ImplSDL2_ProcessEvent(&event);
    float y = 0;
    // Only mouse events decide the result. Any other event is still fed to the back end but
    // returns neither consumed nor redraw.
    switch (event.type) {
        case SDL_MOUSEMOTION:
            y = static_cast<float>(event.motion.y);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            y = static_cast<float>(event.button.y);
            break;
        case SDL_MOUSEWHEEL:
            // A wheel event carries no y, so it counts as over the strip exactly when the last
            // motion or button event was; pointer_over_ is left alone for it.
            y = pointer_over_ ? 0.0f : -1.0f;
            break;
        default:
            return {};
    }
    const bool over = y >= 0 && y < logical_height();
    StripEventResult result;
    // Leaving the strip also redraws (pointer_over_ was still true) so the highlight clears. For
    // example, with a strip 22 high, a press at y 10 is over it and consumed, while motion is
    // never consumed.
    result.redraw = over || pointer_over_ || menu_open_;
    if (event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEWHEEL)
        result.consumed = over || menu_open_;
    if (event.type != SDL_MOUSEWHEEL) pointer_over_ = over;
    if (result.redraw) frames_wanted_ = settle_frames;
    return result;
}

void MenuStrip::run_frame(MenuItems& menu, std::uint32_t target_width,
                          std::uint32_t target_height) {
    ContextScope scope(context_);
    ImGuiIO& io = ImGui::GetIO();
    if (!laid_out_) {
        // Dear ImGui finds what the pointer is over among the windows of the frame before, so
        // a first frame without input lays the strip out: a click that wakes the strip up
        // then already lands on it.
        const ImVec2 pointer = io.MousePos;
        const bool down = io.MouseDown[0];
        if (window_) {
            int width = 0;
            int height = 0;
            // The back end's NewFrame has not run yet, so the size comes straight from the window.
            SDL_GetWindowSize(window_, &width, &height);
            io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
        }
        // The layout pass sees no pointer and no press; both are restored for the real frame
        // below.
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        io.MouseDown[0] = false;
        ImGui::NewFrame();
        build(menu);
        ImGui::Render();
        io.MousePos = pointer;
        io.MouseDown[0] = down;
        laid_out_ = true;
    }
    if (window_) ImGui_ImplSDL2_NewFrame();
    // Dear ImGui requires a positive DeltaTime.
    io.DeltaTime = std::max(io.DeltaTime, 1e-4f);
    // The scale is target size over display size, for example a 1920×1080 target over a 1280×720
    // display gives 1.5. Without both sizes the earlier scale stays.
    if (target_width > 0 && target_height > 0 && io.DisplaySize.x > 0 && io.DisplaySize.y > 0)
        io.DisplayFramebufferScale = ImVec2(static_cast<float>(target_width) / io.DisplaySize.x,
                                            static_cast<float>(target_height) / io.DisplaySize.y);
    // The vertical scale converts boxes and height() into physical pixels.
    framebuffer_scale_ = io.DisplayFramebufferScale.y > 0 ? io.DisplayFramebufferScale.y : 1.0f;
    ImGui::NewFrame();
    build(menu);
    // An empty id with AnyPopup asks whether any popup at all is open.
    menu_open_ = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopup);
    ImGui::Render();
    // Counts down the settle frames that handle_event asked for.
    if (frames_wanted_ > 0) --frames_wanted_;
}

const ImDrawData* MenuStrip::draw_data() const {
    ContextScope scope(context_);
    const ImDrawData* data = ImGui::GetDrawData();
    // Before the first Render there is nothing valid, so draw_strip draws nothing.
    return data && data->Valid ? data : nullptr;
}

AtlasPixels MenuStrip::atlas() const {
    ContextScope scope(context_);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // RGBA8 is four bytes per pixel, width × height × 4 in all.
    return {{pixels, std::size_t(width) * std::size_t(height) * 4},
            static_cast<std::uint32_t>(width),
            static_cast<std::uint32_t>(height)};
}

void MenuStrip::build(MenuItems& menu) {
    // Boxes of the last frame by label, for titles whose menu is open (an open menu's title
    // is not the last item once its menu has begun; it keeps the place it had).
    std::vector<StripBox> previous = std::move(layout_);
    // The moved-from vector is cleared so it is in a known empty state.
    layout_.clear();
    const float scale = framebuffer_scale_;
    const auto box_of_last_item = [&](StripBox::Kind kind, std::string label, MenuId id) {
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        // Item rectangles are in logical pixels; boxes are stored in physical ones.
        layout_.push_back({kind, std::move(label), id, min.x * scale, min.y * scale,
                           (max.x - min.x) * scale, (max.y - min.y) * scale});
    };
    const auto open_title = [&](StripBox::Kind kind, const std::string& label) {
        // An open title that had no box last frame (its first open frame) gets none this frame.
        for (const StripBox& box : previous)
            if (box.kind == kind && box.label == label) {
                layout_.push_back(box);
                return;
            }
    };
    const auto item = [&](MenuId id) {
        const MenuItem* it = menu.find(id);
        // An id of no item is skipped.
        if (!it) return;
        // The id after "###" keeps the item the same while its label changes.
        const std::string label = fmt::format("{}###item{}", it->label, id);
        const char* shortcut =
            it->accelerator_text.empty() ? nullptr : it->accelerator_text.c_str();
        const bool chosen = ImGui::MenuItem(label.c_str(), shortcut, it->checked);
        // The box gets the plain label, without the "###" id.
        box_of_last_item(StripBox::Kind::Item, it->label, id);
        // choose toggles a check item now, so the mark changes in the next frame.
        if (chosen) menu.choose(id);
    };

    // If the bar does not begin, layout_ stays empty, and EndMainMenuBar must not be called.
    if (!ImGui::BeginMainMenuBar()) return;
    for (const Menu& m : menu.menus()) {
        // A closed menu gets a title box only; EndMenu is called just for menus that opened.
        if (!ImGui::BeginMenu(m.title.c_str())) {
            box_of_last_item(StripBox::Kind::Title, m.title, 0);
            continue;
        }
        open_title(StripBox::Kind::Title, m.title);
        for (const MenuRow& row : m.rows) {
            switch (row.kind) {
                case MenuRow::Kind::Separator:
                    ImGui::Separator();
                    break;
                case MenuRow::Kind::Item:
                    item(row.item);
                    break;
                case MenuRow::Kind::Submenu:
                    if (!ImGui::BeginMenu(row.title.c_str())) {
                        box_of_last_item(StripBox::Kind::Submenu, row.title, 0);
                        break;
                    }
                    open_title(StripBox::Kind::Submenu, row.title);
                    for (MenuId id : row.items) item(id);
                    ImGui::EndMenu();
                    break;
            }
        }
        ImGui::EndMenu();
    }
    ImGui::EndMainMenuBar();
}

Status draw_strip(gpu::RenderPassEncoder& pass, MenuStrip& strip, ImGuiRenderer& renderer,
                  MenuItems& menu, std::uint32_t target_width, std::uint32_t target_height) {
    strip.run_frame(menu, target_width, target_height);
    const ImDrawData* data = strip.draw_data();
    // With no draw data the strip draws nothing, and the redraw still succeeds.
    if (!data) return {};
    return renderer.draw(pass, *data, target_width, target_height);
}

Result<std::vector<StripBox>> strip_layout(MenuItems& menu, float width,
                                           const std::string& open_menu) {
    // Each call makes a fresh strip without a window at scale 1, so logical and physical pixels
    // agree.
    auto strip = KM_TRY(MenuStrip::create());
    // For example, a width of 768 gives a height of 512 plus the strip's height.
    strip->set_display(width, strip->logical_height() + width * 2.0f / 3.0f);
    strip->run_frame(menu);
    if (open_menu.empty()) return strip->layout();
    const StripBox* title = nullptr;
    for (const StripBox& box : strip->layout())
        if (box.kind == StripBox::Kind::Title && box.label == open_menu) title = &box;
    if (!title) return fail("no menu \"{}\"", open_menu);
    // A click on the title, as a player makes it; the menu appears over the next frames.
    const auto x = static_cast<float>(title->x + title->width / 2);
    const auto y = static_cast<float>(title->y + title->height / 2);
    // A press frame, then a release frame, then settle_frames frames, so the menu is laid out and
    // shown.
    strip->set_pointer(x, y, true);
    strip->run_frame(menu);
    strip->set_pointer(x, y, false);
    for (int i = 0; i < settle_frames; ++i) strip->run_frame(menu);
    return strip->layout();
}

}  // namespace km::app
