// The flow rules and the per-voxel driver of the flow calculation written
// plainly, over any storage, apart from the library's own rules: the independent
// oracle that the property test and the step fuzzer compare the library with, and
// the two baselines of the benchmarks (the straightforward jobs behind the
// library's boundary, and the dense classic pass), which differ only in where
// voxels live.
//
// A Store provides: a Chunk type (a small value naming one chunk); Mass, State
// and Column reads; Beside(chunk, dx, dz, out), the chunk across a border or
// false; Change(chunk, v, amount) for the chunk's own pending change;
// Send(from, to, v, amount) for the receiving half of a side flow; CountFlow().
#pragma once

#include <cstdint>

#include "water/ground_water_column.h"
#include "water/voxel_index.h"
#include "water/water_voxel_state.h"

namespace voxelwater::oracle {

template <class Store>
class PlainRules {
 public:
  using Chunk = typename Store::Chunk;

  explicit PlainRules(Store& _store) : store_(_store) {}

  /// Visits voxel _v of _chunk; returns whether it stays active.
  bool Visit(const Chunk& _chunk, int32_t _v) {
    int32_t mass = store_.Mass(_chunk, _v);
    int32_t x = _v % 16, z = _v / 16 % 16, y = _v / 256;
    if (InLayer(_chunk, x, y, z)) {
      WaterVoxelState state = store_.State(_chunk, _v);
      if ((state & Solid) == Solid) return false;
      if (mass != FullMass) {
        store_.Change(_chunk, _v, FullMass);
        return true;
      }
      int32_t pushed = 0;
      for (int32_t direction = 0; direction < 4; ++direction) pushed += Spring(_chunk, x, y, z, state, direction);
      return pushed >= 195;
    }
    if (mass < 195) return false;
    int32_t left = mass - Below(_chunk, _v, x, y, z, mass);
    if (left <= 0) return true;
    left -= Above(_chunk, _v, x, y, z, left);
    int32_t sides = 0;
    for (int32_t direction = 0; direction < 4; ++direction) sides += Side(_chunk, _v, x, y, z, left, direction);
    left -= sides;
    return left <= 0 || mass - left >= 195;
  }

 private:
  /// x and z of each direction, then the face of the source and of the receiver.
  struct Direction {
    int32_t dx, dz;
    WaterVoxelState sourceFace, receiverFace;
  };
  static constexpr Direction Directions[4] = {{-1, 0, BlockedXNeg, BlockedXPos},
                                              {1, 0, BlockedXPos, BlockedXNeg},
                                              {0, -1, BlockedZNeg, BlockedZPos},
                                              {0, 1, BlockedZPos, BlockedZNeg}};

  struct Receiver {
    Chunk chunk;
    int32_t x, z, v;
    WaterVoxelState state;
    int32_t mass;  ///< as the rules count it
  };

  static int32_t Halve(int32_t _value) { return static_cast<int32_t>(static_cast<float>(_value) * 0.5f); }
  static int32_t Quarter(int32_t _value) { return static_cast<int32_t>(static_cast<float>(_value) * 0.25f); }
  static int32_t Smaller(int32_t _a, int32_t _b) { return _a < _b ? _a : _b; }

  bool InLayer(const Chunk& _chunk, int32_t _x, int32_t _y, int32_t _z) {
    return IsInGroundWaterLayer(store_.Column(_chunk, _z * 16 + _x), _y);
  }
  /// The mass a receiver counts with; -1 when it refuses water.
  static int32_t Counted(int32_t _mass, WaterVoxelState _state) {
    if (_mass >= MinMass) return _mass;
    return (_state & Solid) == Solid ? -1 : 0;
  }
  void Flow(const Chunk& _chunk, int32_t _from, int32_t _to, int32_t _amount) {
    store_.Change(_chunk, _from, -_amount);
    store_.Change(_chunk, _to, _amount);
    store_.CountFlow();
  }

  int32_t Below(const Chunk& _chunk, int32_t _v, int32_t _x, int32_t _y, int32_t _z, int32_t _mass) {
    if (_y == 0 || (store_.State(_chunk, _v) & BlockedDown) != 0) return 0;
    WaterVoxelState belowState = store_.State(_chunk, _v - 256);
    if ((belowState & BlockedUp) != 0) return 0;
    if (InLayer(_chunk, _x, _y - 1, _z)) {
      store_.Change(_chunk, _v, -_mass);
      store_.CountFlow();
      return _mass;
    }
    int32_t belowMass = Counted(store_.Mass(_chunk, _v - 256), belowState);
    if (belowMass < 0) return 0;
    int32_t room = Smaller(belowMass + _mass, FullMass) - belowMass;
    if (room <= 0) return 0;
    int32_t amount = Smaller(Halve(room), _mass);
    if (amount < 2) amount = 1;
    Flow(_chunk, _v, _v - 256, amount);
    return amount;
  }

  int32_t Above(const Chunk& _chunk, int32_t _v, int32_t _x, int32_t _y, int32_t _z, int32_t _mass) {
    if (_mass < FullMass || _y + 1 >= 256 || (store_.State(_chunk, _v) & BlockedUp) != 0) return 0;
    WaterVoxelState aboveState = store_.State(_chunk, _v + 256);
    if ((aboveState & BlockedDown) != 0 || InLayer(_chunk, _x, _y + 1, _z)) return 0;
    int32_t aboveMass = Counted(store_.Mass(_chunk, _v + 256), aboveState);
    if (aboveMass < 0) return 0;
    int32_t room = Smaller(_mass - FullMass, MaxCompressedMass - aboveMass);
    if (room < MinMass) return 0;
    int32_t amount = Smaller(_mass, room);
    Flow(_chunk, _v, _v + 256, amount);
    return amount;
  }

  /// The voxel beside (_x, _y, _z) in _direction when it can take water.
  bool FindReceiver(const Chunk& _chunk, int32_t _x, int32_t _y, int32_t _z, const Direction& _direction,
                    Receiver& _found) {
    int32_t nx = _x + _direction.dx, nz = _z + _direction.dz;
    _found.chunk = _chunk;
    if ((nx < 0 || nx > 15 || nz < 0 || nz > 15) && !store_.Beside(_chunk, nx >> 4, nz >> 4, _found.chunk))
      return false;
    _found.x = nx & 15;
    _found.z = nz & 15;
    _found.v = _found.x + _found.z * 16 + _y * 256;
    _found.state = store_.State(_found.chunk, _found.v);
    if ((_found.state & _direction.receiverFace) != 0 || InLayer(_found.chunk, _found.x, _y, _found.z)) return false;
    _found.mass = Counted(store_.Mass(_found.chunk, _found.v), _found.state);
    return _found.mass >= 0;
  }

  bool ClosedBelow(const Chunk& _chunk, int32_t _v, WaterVoxelState _state) {
    return (_state & BlockedDown) != 0 || (store_.State(_chunk, _v - 256) & BlockedUp) != 0;
  }

  int32_t Side(const Chunk& _chunk, int32_t _v, int32_t _x, int32_t _y, int32_t _z, int32_t _mass,
               int32_t _direction) {
    const Direction& direction = Directions[_direction];
    WaterVoxelState state = store_.State(_chunk, _v);
    Receiver to;
    if ((state & direction.sourceFace) != 0 || !FindReceiver(_chunk, _x, _y, _z, direction, to)) return 0;
    int32_t threshold = 0;
    if (_y < 1 || ClosedBelow(_chunk, _v, state) == ClosedBelow(to.chunk, to.v, to.state)) {
      threshold = 195;
      if (_mass < MinSpreadMass) return 0;
    }
    int32_t share = Smaller(Quarter(_mass), Halve(_mass - to.mass));
    if (share <= threshold) return 0;
    int32_t amount = Smaller(Halve(share), _mass);
    if (amount < 2) amount = 1;
    store_.Change(_chunk, _v, -amount);
    store_.Send(_chunk, to.chunk, to.v, amount);
    store_.CountFlow();
    return amount;
  }

  int32_t Spring(const Chunk& _chunk, int32_t _x, int32_t _y, int32_t _z, WaterVoxelState _state,
                 int32_t _direction) {
    const Direction& direction = Directions[_direction];
    Receiver to;
    if ((_state & direction.sourceFace) != 0 || !FindReceiver(_chunk, _x, _y, _z, direction, to)) return 0;
    int32_t room = FullMass - to.mass;
    if (room < 0) room = 0;
    int32_t quarter = Smaller(FullMass, Quarter(room));
    if (quarter < MinMass) return 0;
    int32_t amount = Smaller(FullMass, Halve(quarter));
    store_.Send(_chunk, to.chunk, to.v, amount);
    store_.CountFlow();
    return amount;
  }

  Store& store_;
};

}  // namespace voxelwater::oracle
