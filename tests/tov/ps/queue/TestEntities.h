/*
 * Gives the queue tests small in-memory entities to store, filter and read. The interfaces
 * `Sample` and `Keyed` pass themselves to `DataEntity`, so cloning and key comparison are typed on
 * the interface rather than on a concrete class. The tests instantiate the queue templates with an
 * interface and its `Impl` class. The foreign classes do not derive from that `Impl`, so a
 * `dynamic_cast` to it yields null for them.
 */
#pragma once
// Small entity types for the queue tests: a keyless one and a keyed one, each with its
// binding and a foreign implementation of the interface that is not the binding.
#include <memory>
#include <string>
#include <utility>

#include "qor/tov/ps/DataEntity.h"

namespace queue_test {

class Sample : public virtual qor::tov::ps::DataEntity<Sample> {
public:
    virtual int getValue() const = 0;
    virtual void setValue(int value) = 0;
};

class SampleImpl : public virtual Sample {
public:
    SampleImpl() = default;
    explicit SampleImpl(int value) : value(value) {}
    int getValue() const override { return value; }
    void setValue(int v) override { value = v; }
    std::unique_ptr<Sample> clone() const override { return std::make_unique<SampleImpl>(value); }
    // False even for the same object: without a key, no two samples count as the same instance.
    bool keyEquals(const Sample&) const override { return false; }
    // There is no key to keep, so the result is a default sample with the value 0.
    std::unique_ptr<Sample> cloneKey() const override { return std::make_unique<SampleImpl>(); }
    bool hasKey() const override { return false; }
    // Reads through the interface, so any `Sample` implementation can be the source.
    void copy(const Sample& other) { value = other.getValue(); }

private:
    int value = 0;
};

class ForeignSample : public virtual Sample {
public:
    int getValue() const override { return 7; }
    void setValue(int) override {}
    std::unique_ptr<Sample> clone() const override { return std::make_unique<ForeignSample>(); }
    bool keyEquals(const Sample&) const override { return false; }
    std::unique_ptr<Sample> cloneKey() const override { return std::make_unique<ForeignSample>(); }
    bool hasKey() const override { return false; }
};

class Keyed : public virtual qor::tov::ps::DataEntity<Keyed> {
public:
    virtual std::string getKey() const = 0;
    virtual int getValue() const = 0;
};

class KeyedImpl : public virtual Keyed {
public:
    KeyedImpl() = default;
    KeyedImpl(std::string key, int value) : key(std::move(key)), value(value) {}
    std::string getKey() const override { return key; }
    int getValue() const override { return value; }
    std::unique_ptr<Keyed> clone() const override { return std::make_unique<KeyedImpl>(key, value); }
    // Ignores the value: ("a", 1) and ("a", 3) are the same instance.
    bool keyEquals(const Keyed& other) const override { return other.getKey() == key; }
    // Keeps the key and resets the value, so ("a", 3) gives ("a", 0).
    std::unique_ptr<Keyed> cloneKey() const override { return std::make_unique<KeyedImpl>(key, 0); }
    bool hasKey() const override { return true; }
    void copy(const Keyed& other) {
        key = other.getKey();
        value = other.getValue();
    }

private:
    std::string key;
    int value = 0;
};

// The fixed key "a" equals that of a `KeyedImpl` made with "a", so a test can offer a matching key
// in an object of the wrong class.
class ForeignKeyed : public virtual Keyed {
public:
    std::string getKey() const override { return "a"; }
    int getValue() const override { return 0; }
    std::unique_ptr<Keyed> clone() const override { return std::make_unique<ForeignKeyed>(); }
    bool keyEquals(const Keyed& other) const override { return other.getKey() == "a"; }
    std::unique_ptr<Keyed> cloneKey() const override { return std::make_unique<ForeignKeyed>(); }
    bool hasKey() const override { return true; }
};

}  // namespace queue_test
