// The configuration text every calibration context reads.

#include <zq_calib/calib_ik_config.h>

namespace zq_calib {

namespace {

// Every key that readAll asks for must be present here, in its own section; removing or
// misspelling one makes load_context_config fail with the load code. Numbers read as double may be
// written without a decimal point, as static_anchor_weight is, but booleans must be true or false.
// The named delimiter lets the text contain a parenthesis followed by a quote; only the sequence
// with the delimiter's name ends it. TOML requires UTF-8, so the Chinese comments must be compiled
// as UTF-8 too.
constexpr char kBuiltinConfig[] = R"toml(# assets/calib_ik_config.toml
# 分步手部标定的全部调参值。程序只读取键值，注释只给人看。

# ---- 每帧内层 IK ----
[inner_ik]
# 把关节角拉向中立姿态，防止零空间漂移；太大手指弯不下去
w_reg = 0.01
# 把关节角拉向上一帧的解；只防跳变，太小会突然伸直，太大跟不上握拳
w_reg_smooth = 2.0
# 线圈位置残差的权重，主跟踪项
w_pos = 200.0
# 线圈朝向残差的权重（旋转对数，弧度）
w_rot = 0.1
# 近端与远端指间关节的联动（远端约为近端的 0.67 倍）；0 关闭
w_couple = 1
# 四指外展拉向 0；0 表示改用上一帧平滑权重
w_abd = 0.1
# 四指扭转拉向 0（不含拇指）；0 关闭
w_roll = 0.1
# 每帧求解的迭代上限
max_iters = 12
# 序列开头允许多迭代的帧数
warmup_frames = 3
# 这些开头帧的迭代上限
warmup_max_iters = 40
# 内层最小二乘的函数与参数容差
function_tolerance = 1e-7

# ---- 静止窗口 ----
[static]
# 在张手静止和握拳静止两段里寻找的静止窗口长度（秒）
duration_s = 1.5
# 静止窗口允许的最大平均线圈位置方差（平方米）
max_pos_var_m2 = 1.0e-6

# ---- 外层几何搜索 ----
[outer]
# 读入并保留
use_rot = true
# 读入并保留
w_s = 1.0
# 读入并保留
w_ratio = 8.0
# 读入并保留
w_coil = 8.0
# 读入并保留
w_geom = 1.0
# 四指阶段前置的张手、握拳静止锚帧的权重；拇指阶段两端分箱也用它
static_anchor_weight = 8
# 指根探测只接受评分改善超过此值的平移（米）
rmse_improve_min_m = 0.0002
# 轮次记录中朝向误差变化的告警阈值（度），只记录
ori_warn_delta_deg = 3.0

# ---- 四指阶段 ----
[stage3]
# 反复握拳录制中参与求解的时长（秒）
duration_s = 5.0
# 沿 +Z 的分箱数
n_bins = 5
# 每箱关键帧数
frames_per_bin = 10
# 两端分箱（张手与握拳）相对中间分箱的权重
extreme_bin_weight = 6.0
# 整指缩放下限（相对种子骨长）
sf_min = 0.7
# 整指缩放上限
sf_max = 1.3
# 与下两项一起决定外层搜索的节拍上限
sf_max_rounds = 8
ratio_max_rounds = 8
max_outer_rounds = 40
# 读入并保留
sf_fine_eps = 0.03
# 比例阶段后缩放相对变化超过此值时再做一次缩放阶段
sf_revisit_rel = 0.03
# 缩放粗网格步长
sf_grid_step = 0.05
# 缩放细搜索步长
sf_fine_step = 0.01
# 细搜索半宽
sf_fine_half = 0.05
# 每个节段比例的网格点数
ratio_grid_n = 5

# ---- 拇指阶段 ----
[stage4]
# 拇指运动录制中参与求解的时长（秒）
duration_s = 5.0
# 沿 +X 的分箱数
n_bins = 5
# 每箱关键帧数
frames_per_bin = 10

# ---- 捏合阶段 ----
[stage5]
# 每根手指从捏合录制中取帧的时长（秒）
duration_s = 2.0
# 在该时长内均匀取帧的频率（赫兹）
outer_hz = 20.0
# 每根手指最多取帧数
outer_max_frames = 60
# 每根手指磁场原点偏置 X、Y 的范围（毫米）
tx_bias_xy_box_mm = 5.0
# 偏置网格每边点数，含 0
tx_bias_grid_n = 5
# 四指之后是否单独估计拇指偏置
estimate_thumb_tx_bias = true
# 读入并保留
max_outer_rounds = 80
# 两指尖目标间隙（米），0 表示接触
d_contact_m = 0.00
# 拇指线圈与对指线圈距离不超过此值才算捏合帧（米）
engage_coil_m = 0.06
# 捏合阶段每帧内层迭代上限
pinch_iters = 20
# 评分 = 间隙权重 × 指尖间隙 + 线圈均方根误差
w_gap = 1.0
# 几何变化被接受时线圈均方根误差允许变大的上限（毫米）
rmse_budget_mm = 0.2
# 对指线圈沿远节指骨偏移的范围（米）；拇指保持 0
coil_z_max_m = 0.003
)toml";

}  // namespace

// The array's size counts the terminating zero byte, which TOML does not allow in a document, so
// one is subtracted. The view points at static storage and stays valid for the whole run.
std::string_view builtin_calib_ik_config_text() { return {kBuiltinConfig, sizeof(kBuiltinConfig) - 1}; }

}  // namespace zq_calib
