/*
 * Shows the payment header through views built by a nib factory. Each setter first stores its
 * value in a private field and then updates the matching label, so a value set while an outlet is
 * absent is still kept. create runs commonInit, in which loadViewFromNib builds the content with
 * buildNib wiring the outlets onto the header. The content is then fitted to the header's bounds.
 * Amounts pass through currrency and are followed by unit().
 */
#include <velmora/screens/payment_info_header_ui_view.hpp>

#include <velmora/gateway/string_extension.hpp>
#include <velmora/screens/ui_extensions.hpp>

namespace velmora {
namespace {

// For 5000 the label gets currrency("5000") followed by unit(), so every amount ends in the same
// unit text.
std::string amountText(std::int64_t value) { return currrency(std::to_string(value)) + PaymentInfoHeaderUIView::unit(); }

}  // namespace

const std::string& PaymentInfoHeaderUIView::unit() {
  static const std::string text = " ریال ";
  return text;
}

// Key is private, so only create can construct a header. commonInit needs shared_from_this, which
// cannot work until a shared_ptr owns the object.
std::shared_ptr<PaymentInfoHeaderUIView> PaymentInfoHeaderUIView::create(ui::Rect frame) {
  auto header = std::make_shared<PaymentInfoHeaderUIView>(Key{}, frame);
  header->commonInit();
  return header;
}

void PaymentInfoHeaderUIView::commonInit() {
  auto content = loadViewFromNib(shared_from_this(), nibName);
  // Without content no outlet is wired, so every setter only stores its value.
  if (!content) return;
  content->frame = bounds();
  addSubview(content);
  // The discount label stays hidden until setDiscount supplies a value.
  if (labelDiscountAmount) labelDiscountAmount->hidden = true;
}

std::shared_ptr<ui::View> PaymentInfoHeaderUIView::buildNib(const std::shared_ptr<ui::View>& owner) {
  auto content = std::make_shared<ui::View>(ui::makeRect(0, 0, 390, 220));
  content->identifier = "paymentInfoHeaderContent";
  auto imgBig = ui::makeView<ui::ImageView>("imgBig", ui::makeRect(20, 20, 64, 64));
  auto imgSmall = ui::makeView<ui::ImageView>("imgSmall", ui::makeRect(64, 64, 28, 28));
  auto labelProductName = ui::makeView<ui::Label>("labelProductName", ui::makeRect(100, 24, 270, 24));
  auto labelProductDesc = ui::makeView<ui::Label>("labelProductDesc", ui::makeRect(100, 52, 270, 40));
  auto labelID = ui::makeView<ui::Label>("labelID", ui::makeRect(20, 110, 350, 20));
  auto labelAmount = ui::makeView<ui::Label>("labelAmount", ui::makeRect(20, 140, 350, 28));
  auto labelDiscountAmount = ui::makeView<ui::Label>("labelDiscountAmount", ui::makeRect(20, 172, 350, 20));
  for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>>{imgBig, imgSmall, labelProductName, labelProductDesc,
                                                                           labelID, labelAmount, labelDiscountAmount}) {
    content->addSubview(view);
  }
  // The cast lets the factory build content for any owner, wiring the outlets only when that owner
  // is a header.
  if (auto header = std::dynamic_pointer_cast<PaymentInfoHeaderUIView>(owner)) {
    header->imgBig = imgBig;
    header->imgSmall = imgSmall;
    header->labelProductName = labelProductName;
    header->labelProductDesc = labelProductDesc;
    header->labelID = labelID;
    header->labelAmount = labelAmount;
    header->labelDiscountAmount = labelDiscountAmount;
  }
  return content;
}

void PaymentInfoHeaderUIView::setId(std::string value) {
  _id = std::move(value);
  if (labelID) labelID->setText(_id);
}

void PaymentInfoHeaderUIView::setAmount(std::int64_t value) {
  _price = value;
  if (labelAmount) labelAmount->setText(amountText(_price));
}

void PaymentInfoHeaderUIView::setDiscount(std::int64_t value) {
  _discountPrice = value;
  // The value is stored even when there is no label to show it.
  if (!labelDiscountAmount) return;
  labelDiscountAmount->setText(amountText(_discountPrice));
  labelDiscountAmount->hidden = false;
  // The plain text just set is redrawn as attributed text in the label's own font, with the flag
  // that marks the old price struck through.
  labelDiscountAmount->setAttributedText(
      ui::AttributedText{labelDiscountAmount->text(), labelDiscountAmount->font, std::nullopt, true});
}

void PaymentInfoHeaderUIView::setProductName(std::string value) {
  _name = std::move(value);
  if (labelProductName) labelProductName->setText(_name);
}

void PaymentInfoHeaderUIView::setProductDescription(std::string value) {
  _description = std::move(value);
  if (labelProductDesc) labelProductDesc->setText(_description);
}

void PaymentInfoHeaderUIView::setBigImage(std::optional<ui::Image> value) {
  _bigImage = std::move(value);
  if (!imgBig) return;
  imgBig->image = _bigImage;
  roundedImage(*imgBig);
}

void PaymentInfoHeaderUIView::setSmallImage(std::string value) {
  _smallImageURL = std::move(value);
  load(imgSmall, _smallImageURL, true);
}

}  // namespace velmora
