#pragma once

#include <velmora/ui/view.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

// The product screen's header: who is paid, for what, and how much. Each property keeps its value
// and shows it at once; the old price appears struck through once a discount is given. Its views
// come from the nib "PaymentInfoHeaderUIView"; without that nib the header shows nothing and its
// writes only store.
class PaymentInfoHeaderUIView : public ui::View {
  struct Key {
    explicit Key() = default;
  };

public:
  static constexpr const char* nibName = "PaymentInfoHeaderUIView";
  // The unit after every amount, with a space on each side.
  static const std::string& unit();

  // A header with its nib loaded into `frame`'s bounds.
  static std::shared_ptr<PaymentInfoHeaderUIView> create(ui::Rect frame = {});
  PaymentInfoHeaderUIView(Key, ui::Rect frame) : ui::View(frame) {}

  // Outlets the nib wires; any of them may be absent.
  std::shared_ptr<ui::Label> labelID;
  std::shared_ptr<ui::Label> labelAmount;
  std::shared_ptr<ui::Label> labelProductName;
  std::shared_ptr<ui::Label> labelProductDesc;
  std::shared_ptr<ui::Label> labelDiscountAmount;
  std::shared_ptr<ui::ImageView> imgBig;
  std::shared_ptr<ui::ImageView> imgSmall;

  const std::string& id() const { return _id; }
  void setId(std::string value);
  std::int64_t amount() const { return _price; }
  void setAmount(std::int64_t value);
  // The price before the discount, shown struck through.
  std::int64_t discount() const { return _discountPrice; }
  void setDiscount(std::int64_t value);
  const std::string& productName() const { return _name; }
  void setProductName(std::string value);
  const std::string& productDescription() const { return _description; }
  void setProductDescription(std::string value);
  const std::optional<ui::Image>& bigImage() const { return _bigImage; }
  void setBigImage(std::optional<ui::Image> value);
  // An image address, fetched and shown as a circle.
  const std::string& smallImage() const { return _smallImageURL; }
  void setSmallImage(std::string value);

  std::string kind() const override { return "PaymentInfoHeaderUIView"; }

  // The nib's factory: builds the header's views and wires them onto `owner` when it is a header.
  static std::shared_ptr<ui::View> buildNib(const std::shared_ptr<ui::View>& owner);

private:
  void commonInit();

  std::string _id;
  std::int64_t _price = 0;
  std::int64_t _discountPrice = 0;
  std::string _name;
  std::string _description;
  std::string _smallImageURL;
  std::optional<ui::Image> _bigImage;
};

}  // namespace velmora
