#include "game-launcher-gui/modals.hpp"

#include <imgui_internal.h>

#include "game-launcher-gui/paint.hpp"
#include "game-launcher/account_rules.hpp"
#include "gui-kit/modal.hpp"

namespace game_launcher_gui {
namespace {

using namespace widgets;
using platform::gui::rgb;
using platform::gui::rgb_alpha;

// The error's lines the card shows at most: with its tag and its OK button it then stays well
// inside the 404-point window.
constexpr std::size_t kMaxErrorLines = 14;

template <class Content>
bool modal_card(Ui& ui, std::string_view title, Content&& content) {
  bool close = false;
  gui_kit::layout::FrameStyle style;
  style.fill = rgb(230, 240, 252);
  style.stroke = kLine;
  style.stroke_width = 1;
  style.rounding = 12;
  style.shadow = paint::shadow(rgb_alpha(40, 90, 180, 44), {0, 10}, 40);
  style.width = 300.0f;
  const ImRect card = gui_kit::layout::frame(ui, style, [&](Ui& inner) {
    section_tag(inner, title);
    inner.space(-gui_kit::layout::kItemSpacingY);
    gui_kit::layout::frame(inner, gui_kit::layout::plain_frame({16, 16, 12, 12}),
                                    [&](Ui& body) { close = content(body); });
  });
  paint::inner_rim(ui.list(), card, 12);
  return close;
}

// Cancel on the left, the submit button on the right; true when Cancel was clicked.
bool button_row(Ui& ui, const char* submit, Rgba8 submit_fill, bool enabled, bool& submitted) {
  const ImRect row = ui.allocate(26);
  const bool cancel = pill_button(ui, "pill:Cancel", row.Min, "Cancel", rgb(210, 228, 245), kInk, 84, true).clicked;
  const float w = pill_width(ui, submit, 104);
  submitted = pill_button(ui, submit, ImVec2(row.Max.x - w, row.Min.y), submit + 5, submit_fill,
                          platform::gui::kWhite, 104, enabled)
                  .clicked;
  return cancel;
}

bool create_content(Ui& ui, CreateAccountForm& form, const AccountRequests& requests) {
  subtitle_line(ui, "Join Pocklet Tessarine to start playing!");
  username_field(ui, form.username, "4\u201315 letters, numbers, single spaces");
  ui.space(7);
  password_row(ui, "Password", form.password, "4+ ASCII characters", form.show_password);
  ui.space(7);
  field_caption(ui, "Confirm Password");
  ui.space(2);
  form_text_field(ui, "##confirm", form.confirm, "Re-enter your password", !form.show_password);
  ui.space(10);
  bool submit = false;
  const bool enabled = game_launcher::create_enabled(form.username, form.password, form.confirm, form.busy);
  const bool cancel = button_row(ui, "pill:Create", rgb(0, 150, 70), enabled, submit);
  if (submit && enabled) submit_create_account(form, requests);
  form_status_row(ui, form.busy, form.status);
  return cancel;
}

bool change_content(Ui& ui, ChangePasswordForm& form, const AccountRequests& requests) {
  subtitle_line(ui, "Update your account password");
  username_field(ui, form.username, "Your username");
  ui.space(7);
  password_row(ui, "Old Password", form.old_password, "Current password", form.show_password);
  ui.space(7);
  field_caption(ui, "New Password");
  ui.space(2);
  form_text_field(ui, "##new", form.new_password, "4+ ASCII characters", !form.show_password);
  ui.space(7);
  field_caption(ui, "Confirm New Password");
  ui.space(2);
  form_text_field(ui, "##confirm", form.confirm, "Re-enter new password", !form.show_password);
  ui.space(10);
  bool submit = false;
  const bool enabled =
      game_launcher::change_enabled(form.username, form.old_password, form.new_password, form.confirm, form.busy);
  const bool cancel = button_row(ui, "pill:Change", rgb(52, 130, 246), enabled, submit);
  if (submit && enabled) submit_change_password(form, requests);
  form_status_row(ui, form.busy, form.status);
  return cancel;
}

bool error_content(Ui& ui, const ErrorModal& error) {
  const RichText sign = proportional("\u26A0", 18, kBad);
  const ImVec2 ss = measure(ui, sign);
  const float text_x = ui.left() + ss.x + 8;
  const float text_w = std::max(ui.width() - ss.x - 8, 10.0f);
  const RichText body = inter(error.message, 11, kInk);
  // Every line break starts a new line; each paragraph wraps on its own. A message longer than
  // the window holds (a path deep in folders) loses lines from its middle.
  const auto lines = elide_middle(wrap(ui, body, text_w), kMaxErrorLines);
  const ImRect r = ui.allocate(std::max(ss.y, line_height(ui, body) * static_cast<float>(lines.size())));
  draw(ui, r.Min, sign);
  draw_lines(ui, ImVec2(text_x, r.Min.y), body, lines);
  ui.space(12);
  const ImRect row = ui.allocate(26);
  const float w = pill_width(ui, "OK", 96);
  return pill_button(ui, "pill:OK", ImVec2(row.Max.x - w, row.Min.y), "OK", kBlue, platform::gui::kWhite, 96, true)
      .clicked;
}

bool about_content(Ui& ui) {
  label(ui, display("Pocklet Tessarine", 16, kInk, 0.35f));
  ui.space(2);
  label(ui, mono("Version " + std::string(kLauncherVersion), 9, kMuted, 0.45f));
  ui.space(12);
  const ImRect row = ui.allocate(26);
  const float w = pill_width(ui, "OK", 96);
  return pill_button(ui, "pill:OK", ImVec2(row.Max.x - w, row.Min.y), "OK", kBlue, platform::gui::kWhite, 96, true)
      .clicked;
}

}  // namespace

const char* modal_identity(const LauncherModal& modal) {
  switch (modal.index()) {
    case 1: return "create_account_modal";
    case 2: return "change_password_modal";
    case 3: return "error_modal";
    case 4: return "about_modal";
    default: return "";
  }
}

void drain_account_replies(LauncherModal& modal) {
  auto drain = [](auto& form) {
    while (true) {
      auto reply = form.result_rx.try_recv();
      if (!reply) break;
      form.status = FormStatus{reply->ok, std::move(reply->message)};
      form.busy = false;
    }
  };
  if (auto* f = std::get_if<CreateAccountForm>(&modal)) drain(*f);
  if (auto* f = std::get_if<ChangePasswordForm>(&modal)) drain(*f);
}

void submit_create_account(CreateAccountForm& form, const AccountRequests& requests) {
  if (auto message = game_launcher::create_check(form.username, form.password)) {
    form.status = FormStatus{false, std::string(*message)};
    return;
  }
  if (!requests.create) {
    form.status = FormStatus{false, std::string(game_launcher::kConnectionFailed)};
    return;
  }
  form.busy = requests.create(form.result_tx, form.username, form.password);
  if (!form.busy) form.status = FormStatus{false, std::string(game_launcher::kConnectionFailed)};
}

void submit_change_password(ChangePasswordForm& form, const AccountRequests& requests) {
  if (auto message = game_launcher::change_check(form.username, form.new_password)) {
    form.status = FormStatus{false, std::string(*message)};
    return;
  }
  if (!requests.change) {
    form.status = FormStatus{false, std::string(game_launcher::kConnectionFailed)};
    return;
  }
  form.busy = requests.change(form.result_tx, form.username, form.old_password, form.new_password);
  if (!form.busy) form.status = FormStatus{false, std::string(game_launcher::kConnectionFailed)};
}

bool show_modal(platform::gui::Context& ctx, LauncherModal& modal, const AccountRequests& requests) {
  if (modal.index() == 0) return false;
  // The card centred on the window; a click on the backdrop or Escape closes the modal.
  constexpr gui_kit::modal::HostStyle kStyle{{0, 0, 0, 80}, 300.0f, 0.0f, true};
  bool close = false;
  const bool cancelled = gui_kit::modal::modal_layer(ctx, modal_identity(modal), kStyle, [&](Ui& ui) {
    if (auto* f = std::get_if<CreateAccountForm>(&modal)) {
      close = modal_card(ui, "Create Account", [&](Ui& body) { return create_content(body, *f, requests); });
    } else if (auto* f = std::get_if<ChangePasswordForm>(&modal)) {
      close = modal_card(ui, "Change Password", [&](Ui& body) { return change_content(body, *f, requests); });
    } else if (auto* e = std::get_if<ErrorModal>(&modal)) {
      close = modal_card(ui, e->title, [&](Ui& body) { return error_content(body, *e); });
    } else if (std::holds_alternative<AboutModal>(modal)) {
      close = modal_card(ui, "About Pocklet Tessarine", about_content);
    }
  });
  return close || cancelled;
}

}  // namespace game_launcher_gui
